import { defineTexts } from '../frame/i18n';

// The page's names of the role codes the server sends (a team's members, an
// invitation); a code it does not know is shown as it came.
export const roleTexts = defineTexts(
  {
    'role.team_admin': '团队管理者',
    'role.member': '成员',
    'role.owner': '所有者',
    'role.admin': '管理员',
  },
  {
    'role.team_admin': 'Team manager',
    'role.member': 'Member',
    'role.owner': 'Owner',
    'role.admin': 'Admin',
  },
);

export type RoleKey = keyof typeof roleTexts.zh;

/** The text key of a role code, or null for a code the page does not name. */
export function roleKey(code: string | null | undefined): RoleKey | null {
  const key = `role.${code ?? ''}`;
  return key in roleTexts.zh ? (key as RoleKey) : null;
}
