import { describe, expect, it } from 'vitest';
import { autoTarget, DEFAULTS, hourLabel, noteOf, ownerText, readSettings, Settings, usable } from './model';

const on = { configured: true, enabled: true, bound: true };

function settings(patch: Partial<Settings>): Settings {
  return { ...DEFAULTS, ...patch };
}

describe('reminder settings', () => {
  it('reads an answer onto the defaults', () => {
    expect(readSettings({})).toEqual(DEFAULTS);
    const s = readSettings({ inApp: true, notifyVia: 'dingtalk', remindHour: 7, timeZone: 'Asia/Shanghai', email: 'a@b.c', platformMail: true, dingtalk: on, cairn: { configured: true } });
    expect(s).toMatchObject({ inApp: true, notifyVia: 'dingtalk', remindHour: 7, email: 'a@b.c', platformMail: true, dingtalk: on });
    expect(s.cairn).toEqual({ configured: true, bound: false });
    expect(readSettings({ notifyVia: 'slack', remindHour: 24 })).toMatchObject({ notifyVia: 'auto', remindHour: 9 });
  });

  it('names the first usable platform for Automatic', () => {
    const feishuOff = { configured: true, enabled: false, bound: true };
    expect(autoTarget(settings({ feishu: feishuOff, dingtalk: on }))).toBe('dingtalk');
    expect(noteOf(settings({ feishu: on, dingtalk: on }), 'auto')).toEqual({ key: 'autoTo', channel: 'feishu' });
    expect(noteOf(settings({ inApp: true }), 'auto')).toEqual({ key: 'autoNoneInApp' });
    expect(noteOf(settings({ inApp: false }), 'auto')).toEqual({ key: 'autoNone' });
  });

  it('says why a channel cannot be chosen', () => {
    const cases: [Partial<Settings>, Parameters<typeof noteOf>[1], ReturnType<typeof noteOf>, boolean][] = [
      [{}, 'cairn', { key: 'cairnOff' }, false],
      [{ cairn: { configured: true, bound: false } }, 'cairn', { key: 'unbound' }, false],
      [{ cairn: { configured: true, bound: true } }, 'cairn', { key: 'sendTo', target: 'Cairn' }, true],
      [{}, 'wecom', { key: 'notJoined', channel: 'wecom' }, false],
      [{ feishu: { configured: true, enabled: false, bound: true } }, 'feishu', { key: 'disabled', channel: 'feishu' }, false],
      [{ dingtalk: { configured: true, enabled: true, bound: false } }, 'dingtalk', { key: 'unbound' }, false],
      [{ email: 'a@b.c' }, 'email', { key: 'mailOff' }, false],
      [{ platformMail: true }, 'email', { key: 'noAddress' }, false],
      [{ platformMail: true, email: 'a@b.c' }, 'email', { key: 'sendTo', target: 'a@b.c' }, true],
    ];
    for (const [patch, channel, note, can] of cases) {
      expect(noteOf(settings(patch), channel)).toEqual(note);
      expect(usable(settings(patch), channel)).toBe(can);
    }
  });

  it('writes hours and the account owner', () => {
    expect(hourLabel(0)).toBe('00:00');
    expect(hourLabel(23)).toBe('23:00');
    expect(ownerText({ name: 'Bo', email: 'bo@x.cn' })).toBe('Bo（bo@x.cn）');
    expect(ownerText(null)).toBeNull();
  });
});
