// English texts of the errors that the local API and the desktop bridge give
// in Chinese: found by the answer's error code, or by the Chinese text itself
// for answers that carry no code (a desktop command fails with a bare text).
// The Chinese interface shows every answer as it comes, except the few
// filled-in texts written for the logs, which it says plainly too.

export interface ErrorText {
  /** The answer's "code" that names this error, when it has one. */
  code?: string;
  /** The Chinese texts the desktop gives for it. */
  zh: readonly string[];
  en: string;
}

export const errorTexts: readonly ErrorText[] = [
  // the AI call layer: the error table's texts and the texts it gives the features that speak the user's language
  {
    code: 'AI_TOKEN_EXHAUSTED',
    zh: ['AI Token 已用完，请联系管理员购买流量包', 'AI 积分已用完，请联系管理员购买或升级套餐'],
    en: 'AI tokens are used up. Ask an admin to buy a token pack',
  },
  { code: 'AI_SERVICE_UNAVAILABLE', zh: ['AI 服务暂时不可用，请稍后再试'], en: 'AI is temporarily unavailable. Try again later' },
  {
    code: 'AI_REQUEST_IN_PROGRESS',
    zh: ['AI 请求正在处理中，请稍后再试'],
    en: 'The AI request is still in progress. Try again later',
  },
  {
    code: 'AI_REQUEST_CONFLICT',
    zh: ['请求重复，请重新发起一次', 'AI 请求状态冲突，请刷新后重试'],
    en: 'This request was already used. Start it again',
  },
  { code: 'AI_REQUEST_INVALID', zh: ['AI 请求参数不正确，请刷新后重试'], en: 'The AI request is invalid. Refresh and try again' },
  { code: 'AI_RESULT_INVALID', zh: ['AI 服务返回结果无效，请稍后再试'], en: 'AI returned an invalid result. Try again later' },
  {
    code: 'AI_TIMEOUT_UNCERTAIN',
    zh: ['AI 服务响应超时，请稍后查询处理结果'],
    en: 'The AI request timed out. Check the result again later',
  },
  {
    code: 'AI_TIMEOUT',
    zh: ['方案较复杂，请精简要求后重试', 'AI 服务响应超时，请稍后再试'],
    en: 'This plan is too large. Shorten the request and try again',
  },
  {
    code: 'AI_RATE_LIMITED',
    zh: ['模型这次太忙，请稍后再试', 'AI 服务繁忙，请稍后再试'],
    en: 'The model is busy right now. Try again in a moment',
  },
  {
    code: 'AI_FORBIDDEN',
    zh: ['你不能使用这个账户的 AI 功能，请刷新后重试', '你不能使用这个账户的 AI 功能'],
    en: "You can't use AI in this account. Refresh and try again",
  },
  // sign-in
  { zh: ['连不上登录服务，请检查网络后重试'], en: "Can't reach the sign-in service. Check your network and try again." },
  { zh: ['登录服务暂时不可用，请稍后再试'], en: 'Sign-in is temporarily unavailable. Please try again later.' },
  // a request this desktop build has no handler for
  { code: 'not_built', zh: ['桌面版暂不支持这个功能'], en: 'Not available in the desktop app yet' },
  // the gateway out of reach
  { zh: ['连不上 tidepost 服务，请检查网络后重试'], en: "Can't reach the Tide Post service. Check your network and try again" },
  // the diagnostic bundle ("Upload logs" in the About dialog)
  { zh: ['请先登录再上传日志'], en: 'Sign in to upload logs' },
  { zh: ['日志还没开始记录'], en: "Logging hasn't started yet" },
  {
    zh: ['日志太大，传不上去，请改为保存到本机后发给我们'],
    en: 'The logs are too large to upload. Save them to this computer instead and send them to us',
  },
  // refusals (403) of the role guard and of the teams, mailboxes and integrations requests
  { zh: ['只有团队管理者可以执行这个操作'], en: 'Only team managers can do this' },
  { zh: ['只读权限不能执行这个操作'], en: "Read-only members can't do this" },
  { zh: ['没有权限访问这些数据，请重新登录后再试'], en: "You don't have access to this data. Sign in again and try again" },
  { zh: ['你不能进入这个空间'], en: "You can't enter this space" },
  { zh: ['你不能进入这个团队'], en: "You can't enter this team" },
  { zh: ['只有团队管理者可以接入邮箱'], en: 'Only team managers can connect mailboxes' },
  { zh: ['你不能删除这个团队的邮箱'], en: "You can't remove this team's mailboxes" },
  { zh: ['只有团队管理者可以查看 Webhook 地址'], en: 'Only team managers can see webhook addresses' },
  { zh: ['只有团队管理者可以配置 Webhook 地址'], en: 'Only team managers can set up webhook addresses' },
  { zh: ['只有团队管理者可以绑定成员账号'], en: "Only team managers can link members' accounts" },
  { zh: ['只有团队管理者可以解绑成员账号'], en: "Only team managers can unlink members' accounts" },
  { zh: ['只有账户管理员可以接入 IM 应用'], en: 'Only account admins can connect IM apps' },
  // a file of the local API that cannot be had
  { zh: ['这个链接不是文件'], en: 'This link is not a file' },
  { zh: ['附件不存在'], en: 'The attachment does not exist' },
  { zh: ['附件内容未保存或已超过大小限制'], en: "The attachment's content was not kept, or it is over the size limit" },
  // the page's own bridge to the desktop
  { zh: ['桌面桥接不可用'], en: 'The desktop bridge is not available' },
  { zh: ['桌面命令的回答不是 JSON'], en: "The desktop command's answer is not JSON" },
];

/**
 * Errors the desktop builds from a fixed text and parts it fills in (a status,
 * another error's text): `zh` names the parts in braces, the last part takes
 * the rest of the text; `en` gets the parts, each already in English when it
 * is itself a known error. `plainZh`, where the desktop's text is written for
 * the logs (a workflow's name, a status that reads like success), is what the
 * Chinese interface shows in its place.
 */
export interface ErrorForm {
  zh: string;
  en: (parts: Record<string, string>) => string;
  plainZh?: (parts: Record<string, string>) => string;
}

const saidBy = (detail: string) => (detail ? ` (${detail})` : '');
const saidByZh = (detail: string) => (detail ? `（${detail}）` : '');

export const errorForms: readonly ErrorForm[] = [
  // the diagnostic bundle ("Upload logs" in the About dialog): a success
  // status means the service gave no address the program takes
  {
    zh: '上传失败：desktop-upload-url 返回 HTTP {status}：{detail}',
    en: ({ status, detail }) =>
      status.startsWith('2')
        ? `Upload failed: the upload service gave no upload address this app accepts${saidBy(detail)}`
        : `Upload failed: the upload service answered HTTP ${status}${saidBy(detail)}`,
    plainZh: ({ status, detail }) =>
      status.startsWith('2')
        ? `上传失败：上传服务没有给出本程序认可的上传地址${saidByZh(detail)}`
        : `上传失败：上传服务返回 HTTP ${status}${saidByZh(detail)}`,
  },
  { zh: '上传失败：连不上谷歌云存储：{error}', en: ({ error }) => `Upload failed: can't reach the cloud storage (${error})` },
  { zh: '上传失败：谷歌云存储返回 HTTP {status}', en: ({ status }) => `Upload failed: the cloud storage answered HTTP ${status}` },
  { zh: '上传失败：{error}', en: ({ error }) => `Upload failed: ${error}` },
  { zh: '打包日志失败：{error}', en: ({ error }) => `Couldn't pack the logs: ${error}` },
  { zh: '导出日志失败：{error}', en: ({ error }) => `Couldn't save the logs: ${error}` },
];
