import { describe, expect, it } from 'vitest';
import { translate, type Vars } from '../../i18n/i18n';
import { errorClass } from '../../lib/errors';
import type { BackupStatus, BackupTarget } from '../../stores/backup';
import type { NasView } from '../../stores/nas';
import {
  activeSection,
  backupSummary,
  clampKeep,
  diagnosticsName,
  exportedText,
  nasCanSave,
  nasErrorMessage,
  nasStatusLine,
  placePopover,
  proxyDesc,
  proxyErrorText,
  scanInfoLines,
  targetCanSave,
} from './logic';

const t = (key: string, vars?: Vars) => translate('en', key, vars);
const zh = (key: string, vars?: Vars) => translate('zh-CN', key, vars);

describe('the navigation highlight', () => {
  it.each([
    ['the first section before any scrolling', [0, 300, 900], 0, 0, 600, 2000, 0],
    ['the last section whose top is within 96 px', [-400, 90, 700], 400, 0, 600, 2000, 1],
    ['a section 97 px down is not yet lit', [-400, 97, 700], 400, 0, 600, 2000, 0],
    ['the last section at the bottom', [-1500, -800, 300], 1397, 0, 600, 2000, 2],
  ])('%s', (_what, tops, scrollTop, _unused, clientHeight, scrollHeight, want) => {
    expect(activeSection(tops, scrollTop, clientHeight, scrollHeight)).toBe(want);
  });
});

describe('the last analysis box', () => {
  it('names the quality by the model, the model engine and the vision path', () => {
    expect(scanInfoLines(t, { model: 'ViT-L/14', clip: 'gpu-cuda', vision: true, cpu_only: true, cores: 8 })).toEqual({
      quality: 'High',
      clip: 'GPU',
      vision: 'CPU',
      cores: '8',
    });
    expect(scanInfoLines(t, { model: 'SigLIP so400m', clip: 'cpu', vision: true, cpu_only: false, cores: 4 })).toMatchObject({
      quality: 'Ultra (experimental)',
      clip: 'Processor',
      vision: 'Chosen by the system (GPU when there is one, CPU as fallback)',
    });
    expect(scanInfoLines(t, { model: null, clip: null, vision: false, cores: 2 })).toMatchObject({ quality: '—', clip: 'Off', vision: 'Off' });
    expect(scanInfoLines(t, { model: 'ViT-B/32', cores: 2 })).toMatchObject({ quality: 'Standard', clip: '—' });
    expect(scanInfoLines(t, null)).toBeNull();
  });
});

describe('the proxy row', () => {
  const base = { system: null, manual: null, active: null, exceptions: [], exclude_simple: false };
  it('describes manual, system and direct, with the hosts that bypass an active proxy', () => {
    expect(proxyDesc(t, 'en', { ...base, manual: 'http://10.0.0.1:3128', active: 'http://10.0.0.1:3128' })).toBe('Manual: http://10.0.0.1:3128');
    expect(proxyDesc(t, 'en', { ...base, system: 'http://p:8080', active: 'http://p:8080', exceptions: ['localhost', '*.lan'], exclude_simple: true })).toBe(
      'Following the system: http://p:8080 Connects directly to: localhost, *.lan, simple host names, plus your local network.',
    );
    expect(proxyDesc(zh, 'zh-CN', { ...base, system: 'http://p:8080', active: 'http://p:8080', exceptions: ['a', 'b'] })).toBe(
      '跟随系统：http://p:8080 直连：a、b，以及你的局域网。',
    );
    expect(proxyDesc(t, 'en', base)).toBe('Direct (no HTTPS proxy set in the system)');
  });

  it.each([
    ['unsupported:socks5', "HTTP proxies only; socks5 won't work"],
    ['port', 'Add the port, e.g. 127.0.0.1:7890'],
    ['host:a proxy with a user name or password cannot be saved', "That address can't be read, e.g. 127.0.0.1:7890"],
    ['/data/proxy.txt: Permission denied (os error 13)', '/data/proxy.txt: Permission denied (os error 13)'],
    ['space:/data/com.zephlin.app: 4096:0', 'Not enough disk space in /data/com.zephlin.app: 4 kB is needed and only 0 kB is free. Make some room and try again.'],
  ])('shows the error %s as its sentence', (error, text) => {
    expect(proxyErrorText(t, 'en', error)).toBe(text);
  });
});

const nas = (p: Partial<NasView> = {}): NasView => ({
  id: 'n1',
  name: 'Studio',
  host: 'nas.local',
  user: 'anna',
  enabled: true,
  local: '/x',
  connected: false,
  error: null,
  ...p,
});

describe('a NAS row', () => {
  it.each([
    [{ connected: true }, false, undefined, '● Connected · nas.local · anna'],
    [{}, true, undefined, '○ Connecting… · nas.local · anna'],
    [{ error: 'auth:bad password' }, false, undefined, '○ Wrong password; enter it again under ⋯ › Edit · nas.local · anna'],
    [{ error: 'denied:share' }, false, undefined, '○ This account has no access · nas.local · anna'],
    [{ error: 'net:timeout' }, false, undefined, '○ Can’t be reached · nas.local · anna'],
    [{ error: 'odd' }, false, 'it broke', '○ Not connected · nas.local · anna · it broke'],
    [{ enabled: false, connected: true, user: '' }, false, undefined, '○ Turned off · nas.local · guest'],
  ])('%j (busy %s) reads as the state of the NAS', (p, busy, failure, line) => {
    expect(nasStatusLine(t, nas(p), busy, failure, errorClass)).toBe(line);
  });

  // The NAS client's texts, never the model download's words about a proxy.
  it.each([
    [
      'net:the server cannot be reached (no computer named nas.invalid was found)',
      'no computer named “nas.invalid” was found. Check the server’s address.',
      '找不到名为“nas.invalid”的电脑。检查一下服务器地址。',
    ],
    [
      'net:Studio: the server cannot be reached (127.0.0.1 does not answer on port 1)',
      '127.0.0.1 does not answer on port 1. Check that the NAS is switched on and shares files over SMB.',
      '127.0.0.1 的 1 端口没有应答。检查 NAS 是否开着、是否开启了 SMB 文件共享。',
    ],
    ['net:the server cannot be reached (Connection reset by peer)', 'the server can’t be reached (Connection reset by peer).', '连不上服务器（Connection reset by peer）。'],
    ['auth:wrong user name or password', 'the server refused the sign-in: the user name or password is wrong.', '服务器拒绝了登录：用户名或密码不对。'],
    ['no such share or folder on that server', 'that share or folder is not on the server.', '服务器上没有这个共享或文件夹。'],
    ['denied:this account has no access to that share or folder (x)', 'this account has no access to that share or folder.', '这个账号没有访问这个共享或文件夹的权限。'],
    ['auth:the NAS "Studio" needs its password: connect it in Settings', 'the NAS "Studio" needs its password: connect it in Settings', 'the NAS "Studio" needs its password: connect it in Settings'],
    ['the NAS "Studio" is turned off in Settings', 'the NAS "Studio" is turned off in Settings', 'the NAS "Studio" is turned off in Settings'],
    ['cancelled', '', ''],
    [
      'space:/home/u/.local/share/com.zephlin.app: 2400:0',
      'Not enough disk space in /home/u/.local/share/com.zephlin.app: 2 kB is needed and only 0 kB is free. Make some room and try again.',
      '/home/u/.local/share/com.zephlin.app 所在的磁盘空间不够：还需要 2 kB，现在只有 0 kB 可用。先腾出点空间再试。',
    ],
  ])('%s says what failed', (text, en, chinese) => {
    expect(nasErrorMessage(t, 'en', text)).toBe(en);
    expect(nasErrorMessage(zh, 'zh-CN', text)).toBe(chinese);
  });

  it('may be saved after a test, or when only its shown name changed', () => {
    const form = { name: 'Studio', host: 'nas.local', user: 'anna', password: '', remember: true };
    expect(nasCanSave(form, null, false, false)).toBe(false);
    expect(nasCanSave(form, null, true, false)).toBe(true);
    expect(nasCanSave(form, null, true, true)).toBe(false);
    expect(nasCanSave({ ...form, name: 'Home' }, nas(), false, false)).toBe(true);
    expect(nasCanSave({ ...form, host: 'other' }, nas(), false, false)).toBe(false);
    expect(nasCanSave({ ...form, password: 'x' }, nas(), false, false)).toBe(false);
    expect(nasCanSave({ ...form, host: 'other' }, nas(), true, false)).toBe(true);
  });
});

const target = (p: Partial<BackupTarget> = {}): BackupTarget => ({
  id: 't1',
  name: 'R2',
  kind: 'r2',
  account: 'https://a.example',
  bucket: 'b',
  access_key: 'AK',
  has_secret: true,
  last_ok: 0,
  last_error: null,
  ...p,
});

describe('backup', () => {
  const form = { name: '', kind: 'r2', account: 'https://a', bucket: 'b', accessKey: 'AK', secret: '' };
  it('saves a target only with endpoint, bucket, key and a secret (typed or stored)', () => {
    expect(targetCanSave(form, null, false)).toBe(false);
    expect(targetCanSave({ ...form, secret: 's' }, null, false)).toBe(true);
    expect(targetCanSave(form, target(), false)).toBe(true);
    expect(targetCanSave(form, target({ has_secret: false }), false)).toBe(false);
    expect(targetCanSave({ ...form, bucket: '  ', secret: 's' }, null, false)).toBe(false);
    expect(targetCanSave({ ...form, secret: 's' }, null, true)).toBe(false);
  });

  it('sums up the automatic backup: a failure first, else the newest backup', () => {
    const when = (s: number) => `@${s}`;
    const status = (targets: BackupTarget[]): BackupStatus => ({ configured: true, enabled: true, keep: 7, targets });
    expect(backupSummary(status([target({ last_ok: 5 }), target({ name: 'B', last_error: 'net:down' })]), when)).toEqual({
      key: 'settings.backupSummaryFailed',
      vars: { error: 'B: net:down' },
    });
    expect(backupSummary(status([target({ last_ok: 5 }), target({ last_ok: 9 })]), when)).toEqual({ key: 'settings.backupLast', vars: { when: '@9' } });
    expect(backupSummary(status([target()]), when).key).toBe('settings.backupNothingYet');
  });

  it.each([
    ['12', 12],
    ['0', 1],
    ['5000', 1000],
    [3.6, 4],
    ['', null],
    ['7a', 7],
  ])('keeps copies %j as %j', (v, want) => {
    expect(clampKeep(v)).toBe(want);
  });

  it('says what an export wrote, and what it skipped', () => {
    expect(exportedText(t, { styles: 2, examples: 40, refs: 6, skipped: 0 })).toBe('Exported 2 styles, 40 labels and 6 reference photos.');
    expect(exportedText(t, { styles: 1, examples: 3, refs: 0, skipped: 2 })).toBe(
      'Exported 1 style, 3 labels and 0 reference photos. 2 labelled photos were not in the cache and were skipped.',
    );
  });
});

it('names the diagnostics report by the UTC date', () => {
  expect(diagnosticsName(new Date(Date.UTC(2026, 0, 5, 23, 59)))).toBe('zephlin-diagnostics-2026-01-05.txt');
});

describe('the explanation popover', () => {
  const win = { width: 1200, height: 800 };
  it('sits 10 px under its button, centred, kept 12 px from the edges', () => {
    expect(placePopover({ left: 500, top: 100, bottom: 118, width: 18 }, 120, win)).toEqual({ left: 339, top: 128, width: 340 });
    expect(placePopover({ left: 1180, top: 100, bottom: 118, width: 18 }, 120, win).left).toBe(1200 - 12 - 340);
    expect(placePopover({ left: 0, top: 100, bottom: 118, width: 18 }, 120, win).left).toBe(12);
  });
  it('flips above the button when it does not fit below, and narrows in a small window', () => {
    expect(placePopover({ left: 500, top: 700, bottom: 718, width: 18 }, 120, win).top).toBe(700 - 10 - 120);
    expect(placePopover({ left: 10, top: 10, bottom: 28, width: 18 }, 50, { width: 300, height: 400 }).width).toBe(276);
  });
});

describe('the About links', () => {
  it('show only the addresses this build has', async () => {
    const { aboutLinks } = await import('./links');
    expect(aboutLinks('en')).toEqual([]);
    expect(aboutLinks('zh-CN', { site: 'https://example.org', source: '' }).map((l) => l.url)).toEqual([
      'https://example.org/zh',
      'https://example.org/zh/privacy',
      'https://example.org/zh/terms',
    ]);
    expect(aboutLinks('en', { site: '', source: 'https://git.example.org/z' }).map((l) => [l.key, l.url])).toEqual([
      ['aboutSource', 'https://git.example.org/z'],
      ['aboutIssues', 'https://git.example.org/z/issues'],
    ]);
  });
});
