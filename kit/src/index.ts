// The kit entries the program calls, as members of the global `kit`.
// Entries arrive with the features that need them; a call of an entry that
// is not here fails in the program with "后台任务代码里没有 …".
export { workTitle } from './entries/work-title';
export { presentUserSceneWorks } from './entries/present-user-scene-works';
export { userSceneSummaries } from './entries/user-scene-summaries';
export { userSceneReminderDays } from './entries/user-scene-reminder-days';
export { runClaimedJob } from './entries/run-claimed-job';
export { claimEmailToWork, claimEmailToWork as claimEmail } from './works/claim';
export { followEmail } from './entries/follow-email';
