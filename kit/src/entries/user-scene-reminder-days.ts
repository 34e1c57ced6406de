// Kit entry userSceneReminderDays: the days before the due date on which a
// custom plug-in's works are reminded. A plug-in of the space is read by its
// current definition; one of another space only when it is switched on here,
// by the version its switch pins (else its public version). A definition
// that fails the definition check has no reminders.
import { cairnDbFetch } from '../db/cairn-db';
import { validateUserSceneDefinition } from '../scenes/definition';

type Row = Record<string, unknown>;

const SCENE_APP = /^us:([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})$/;

function first(rows: unknown): Row | null {
  return Array.isArray(rows) && rows[0] && typeof rows[0] === 'object' ? (rows[0] as Row) : null;
}

function daysOf(definition: unknown): number[] {
  const checked = validateUserSceneDefinition(definition);
  return checked.ok && checked.definition.reminders ? [...checked.definition.reminders.daysBefore] : [];
}

export async function userSceneReminderDays(organizationId: unknown, appId: unknown, teamId: unknown): Promise<number[]> {
  const match = typeof appId === 'string' ? SCENE_APP.exec(appId) : null;
  if (!match) return [];
  const sceneId = match[1];
  const org = typeof organizationId === 'string' ? organizationId : '';
  const team = typeof teamId === 'string' ? teamId : null;
  const scene = first(
    await cairnDbFetch('user_scenes', {
      query: { select: 'id,organization_id,team_id,definition_json,public_version_id', 'id.eq': sceneId, limit: 1 },
    }),
  );
  if (!scene) return [];
  const own = scene.organization_id === org && (team === null ? scene.team_id === null || scene.team_id === undefined : scene.team_id === team);
  if (own) return daysOf(scene.definition_json);
  const enable = first(
    team === null
      ? await cairnDbFetch('organization_user_scene_enables', {
          query: { select: 'scene_id,enabled,version_id', 'organization_id.eq': org, 'scene_id.eq': sceneId, limit: 1 },
        })
      : await cairnDbFetch('team_user_scene_enables', {
          query: { select: 'scene_id,enabled,version_id', 'team_id.eq': team, 'scene_id.eq': sceneId, limit: 1 },
        }),
  );
  if (!enable || enable.enabled !== true) return [];
  const versionId = typeof enable.version_id === 'string' ? enable.version_id : typeof scene.public_version_id === 'string' ? scene.public_version_id : null;
  if (versionId === null) return [];
  const version = first(
    await cairnDbFetch('user_scene_versions', { query: { select: 'id,definition_json', 'id.eq': versionId, limit: 1 } }),
  );
  return version ? daysOf(version.definition_json) : [];
}
