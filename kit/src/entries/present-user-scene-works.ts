// Kit entry presentUserSceneWorks: the presentation of custom plug-in works
// for the works pages, one element per row (null for a work whose plug-in
// is not switched on in the space). A plug-in of the space is presented by
// its current definition and name; one of another space by the version
// its switch pins (else its public version). A stored definition that does
// not validate is read as the fallback definition; a row that cannot be
// read at all (too big, nested too deep) leaves its plug-in out.
import { cairnDbFetch } from '../db/cairn-db';
import { asDefinition, type SceneDefinition } from '../scenes/definition';
import { present, type Presentation } from '../scenes/present';
import { readableRowsIn } from '../works/apps';

type Row = Record<string, unknown>;

interface Loaded {
  appId: string;
  name: string;
  definition: SceneDefinition;
}

function text(row: Row | undefined, name: string): string | null {
  const value = row?.[name];
  return typeof value === 'string' ? value : null;
}

function asRows(value: unknown): Row[] {
  return Array.isArray(value) ? value.filter((r): r is Row => r !== null && typeof r === 'object' && !Array.isArray(r)) : [];
}

function inSpace(scene: Row, organizationId: string, teamId: string | null): boolean {
  if (text(scene, 'organization_id') !== organizationId) return false;
  const team = text(scene, 'team_id');
  return teamId === null ? team === null : team === teamId;
}

/** The plug-ins switched on in the space, in switch-row order. */
export async function loadEnabledScenes(organizationId: string, teamId: string | null): Promise<Loaded[]> {
  const switches = asRows(
    teamId === null
      ? await cairnDbFetch('organization_user_scene_enables', {
          query: { select: 'scene_id,enabled,enabled_at,version_id', 'organization_id.eq': organizationId, limit: 220 },
        })
      : await cairnDbFetch('team_user_scene_enables', {
          query: { select: 'scene_id,enabled,enabled_at,version_id', 'team_id.eq': teamId, limit: 220 },
        }),
  ).filter((s) => s.enabled === true);
  if (!switches.length) return [];
  const sceneIds = switches.map((s) => text(s, 'scene_id')).filter((id): id is string => id !== null);
  const scenes = asRows(
    await readableRowsIn('user_scenes', [...new Set(sceneIds)], 'id,organization_id,team_id,name,definition_json,public_version_id'),
  );
  const versionIds = [
    ...switches.map((s) => text(s, 'version_id')),
    ...scenes.map((s) => text(s, 'public_version_id')),
  ].filter((id): id is string => id !== null);
  const versions = asRows(await readableRowsIn('user_scene_versions', [...new Set(versionIds)], 'id,scene_id,name,definition_json'));
  const out: Loaded[] = [];
  for (const s of switches) {
    const id = text(s, 'scene_id');
    const scene = scenes.find((r) => text(r, 'id') === id);
    if (!id || !scene) continue;
    const appId = `us:${id}`;
    if (inSpace(scene, organizationId, teamId)) {
      out.push({ appId, name: text(scene, 'name') ?? '', definition: asDefinition(scene.definition_json) });
      continue;
    }
    const pinned = text(s, 'version_id') ?? text(scene, 'public_version_id');
    const version = pinned === null ? undefined : versions.find((v) => text(v, 'id') === pinned);
    if (!version) continue;
    const name = text(version, 'name') || text(scene, 'name') || '';
    out.push({ appId, name, definition: asDefinition(version.definition_json) });
  }
  return out;
}

export async function presentUserSceneWorks(
  organizationId: unknown,
  rows: unknown,
  lang: unknown,
  _now: unknown,
  teamId: unknown,
): Promise<(Presentation | null)[]> {
  const works = Array.isArray(rows) ? rows : [];
  const org = typeof organizationId === 'string' ? organizationId : '';
  const team = typeof teamId === 'string' ? teamId : null;
  const language = lang === 'en' ? 'en' : 'zh';
  const loaded = await loadEnabledScenes(org, team);
  return works.map((row) => {
    if (row === null || typeof row !== 'object' || Array.isArray(row)) return null;
    const plugin = loaded.find((p) => p.appId === (row as Row).app_id);
    return plugin ? present(plugin.definition, plugin.name, row as Row, language) : null;
  });
}
