// English texts of the errors that the local API and the desktop bridge give
// in Chinese: found by the answer's error code, or by the Chinese text itself
// for answers that carry no code (a desktop command fails with a bare text).
// The Chinese interface shows every answer as it comes.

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
  // the page's own bridge to the desktop
  { zh: ['桌面桥接不可用'], en: 'The desktop bridge is not available' },
  { zh: ['桌面命令的回答不是 JSON'], en: "The desktop command's answer is not JSON" },
];
