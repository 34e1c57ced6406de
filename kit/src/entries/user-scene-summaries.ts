// Kit entry userSceneSummaries: one home-page summary line per switched-on
// custom plug-in that has one. A plug-in definition has no summary member,
// so no plug-in has a summary line and the answer is always empty; the
// workbench takes an empty list as normal.

export async function userSceneSummaries(..._args: unknown[]): Promise<unknown[]> {
  return [];
}
