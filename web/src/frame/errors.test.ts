import { afterEach, describe, expect, it, vi } from 'vitest';
import { answerIn, errorIn } from './errors';
import { createApiFetch } from './request';

describe('error texts in the UI language', () => {
  it.each([
    // by code, whatever the message says
    ['en', 'AI 业务调用缺少团队编号', 'AI_REQUEST_INVALID', 'The AI request is invalid. Refresh and try again'],
    ['en', 'AI 积分已用完，请联系管理员购买或升级套餐', 'AI_TOKEN_EXHAUSTED', 'AI tokens are used up. Ask an admin to buy a token pack'],
    ['en', '桌面版暂不支持这个功能', 'not_built', 'Not available in the desktop app yet'],
    // by the Chinese text when there is no code (the router's 501, a command's failure text)
    ['en', '桌面版暂不支持这个功能', undefined, 'Not available in the desktop app yet'],
    ['en', 'AI 服务繁忙，请稍后再试', undefined, 'The model is busy right now. Try again in a moment'],
    ['en', '连不上登录服务，请检查网络后重试', undefined, "Can't reach the sign-in service. Check your network and try again."],
    ['en', '桌面桥接不可用', undefined, 'The desktop bridge is not available'],
    // the refusals (403) of the role guard, the teams and the integrations requests
    ['en', '只有团队管理者可以执行这个操作', undefined, 'Only team managers can do this'],
    ['en', '只读权限不能执行这个操作', undefined, "Read-only members can't do this"],
    ['en', '你不能进入这个空间', undefined, "You can't enter this space"],
    ['en', '只有团队管理者可以查看 Webhook 地址', undefined, 'Only team managers can see webhook addresses'],
    ['en', '只有账户管理员可以接入 IM 应用', undefined, 'Only account admins can connect IM apps'],
    ['zh', '只有账户管理员可以接入 IM 应用', undefined, '只有账户管理员可以接入 IM 应用'],
    // a text the desktop fills in: its parts in English where known
    ['en', '上传失败：desktop-upload-url 返回 HTTP 200：', undefined, 'Upload failed: the upload service gave no upload address this app accepts'],
    ['en', '上传失败：desktop-upload-url 返回 HTTP 429：QUOTA', undefined, 'Upload failed: the upload service answered HTTP 429 (QUOTA)'],
    ['en', '上传失败：谷歌云存储返回 HTTP 503', undefined, 'Upload failed: the cloud storage answered HTTP 503'],
    ['en', '上传失败：连不上谷歌云存储：Timeout was reached', undefined, "Upload failed: can't reach the cloud storage (Timeout was reached)"],
    ['en', '上传失败：连不上 tidepost 服务，请检查网络后重试', undefined, "Upload failed: Can't reach the Tide Post service. Check your network and try again"],
    ['en', '打包日志失败：zip: no room', undefined, "Couldn't pack the logs: zip: no room"],
    ['en', '上传失败（其他）', undefined, '上传失败（其他）'],
    ['zh', '上传失败：谷歌云存储返回 HTTP 503', undefined, '上传失败：谷歌云存储返回 HTTP 503'],
    // the refused upload address in plain Chinese too: no workflow name, no success status
    ['zh', '上传失败：desktop-upload-url 返回 HTTP 200：', undefined, '上传失败：上传服务没有给出本程序认可的上传地址'],
    ['zh', '上传失败：desktop-upload-url 返回 HTTP 200：NO_BUCKET', undefined, '上传失败：上传服务没有给出本程序认可的上传地址（NO_BUCKET）'],
    ['zh', '上传失败：desktop-upload-url 返回 HTTP 429：QUOTA', undefined, '上传失败：上传服务返回 HTTP 429（QUOTA）'],
    // nothing known: as given
    ['en', '未找到该邮件', undefined, '未找到该邮件'],
    ['en', '正在启动，请稍候', 'starting', '正在启动，请稍候'],
    ['en', 'The code is wrong or has expired', 'INVALID_CODE', 'The code is wrong or has expired'],
    // the Chinese interface keeps the desktop's text
    ['zh', 'AI 服务暂时不可用，请稍后再试', 'AI_SERVICE_UNAVAILABLE', 'AI 服务暂时不可用，请稍后再试'],
    ['zh', '桌面版暂不支持这个功能', 'not_built', '桌面版暂不支持这个功能'],
  ] as const)('%s: %s (%s)', (lang, message, code, shown) => {
    expect(errorIn(lang, message, code)).toBe(shown);
  });
});

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json', 'x-tidepost-owner': 'o1' } });

describe('failed answers through the request wrapper', () => {
  const send = async (lang: 'zh' | 'en', res: Response) => {
    const f = createApiFetch({
      rawFetch: async () => res,
      base: '',
      lang: () => lang,
      location: { protocol: 'http:', host: 'x', pathname: '/inbox', search: '', assign: () => {} },
    });
    return f('/api/emails/e1/analyze', { method: 'POST' });
  };

  it('gives a known error in English with its status, headers and other members kept', async () => {
    const res = await send('en', json(503, { error: 'AI 服务暂时不可用，请稍后再试', code: 'AI_SERVICE_UNAVAILABLE', requestId: 'r1' }));
    expect(res.status).toBe(503);
    expect(res.headers.get('x-tidepost-owner')).toBe('o1');
    expect(await res.json()).toEqual({ error: 'AI is temporarily unavailable. Try again later', code: 'AI_SERVICE_UNAVAILABLE', requestId: 'r1' });
  });

  it.each([
    ['the Chinese interface', 'zh', json(501, { error: '桌面版暂不支持这个功能', code: 'not_built' })],
    ['a success', 'en', json(200, { error: 'AI 服务暂时不可用，请稍后再试', code: 'AI_SERVICE_UNAVAILABLE' })],
    ['an answer that is not JSON', 'en', new Response('桌面版暂不支持这个功能', { status: 501, headers: { 'content-type': 'text/plain' } })],
    ['an unreadable JSON body', 'en', new Response('{', { status: 500, headers: { 'content-type': 'application/json' } })],
  ] as const)('leaves %s as it is', async (_name, lang, res) => {
    expect(await answerIn(lang, res)).toBe(res);
    const again = res.clone();
    expect(await (await send(lang, again)).text()).toBe(await res.clone().text());
  });
});

describe('desktop command failures', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it('reach the English page in English, the Chinese one as given or, for a text written for the logs, plainly', async () => {
    const refused = '上传失败：desktop-upload-url 返回 HTTP 200：';
    for (const [cookie, failure, shown] of [
      ['morvane-lang=en', '桌面版暂不支持这个功能', 'Not available in the desktop app yet'],
      ['morvane-lang=zh', '桌面版暂不支持这个功能', '桌面版暂不支持这个功能'],
      ['morvane-lang=en', refused, 'Upload failed: the upload service gave no upload address this app accepts'],
      ['morvane-lang=zh', refused, '上传失败：上传服务没有给出本程序认可的上传地址'],
    ]) {
      vi.stubGlobal('fetch', async () => new Response(failure, { status: 500 }));
      vi.stubGlobal('document', { cookie });
      vi.resetModules();
      const { invoke } = await import('./bridge');
      await expect(invoke('download_api_file', { path: '/api/x' })).rejects.toBe(shown);
    }
  });
});
