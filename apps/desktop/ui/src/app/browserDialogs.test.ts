import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backend, deferred, tick } from '../test/fakeBridge';

vi.mock('../bridge/bridge', async () => (await import('../test/fakeBridge')).bridgeMock);

const { askTypedPath } = await import('./browserDialogs');
const { SHARE_WAIT, shareWaitStore } = await import('../lib/shareWait');
const { showModule } = await import('../stores/frame');

// The prompts' answers in order (null: cancelled), and what each prompt asked.
function prompts(...answers: (string | null)[]) {
  const asked: [string, string][] = [];
  vi.stubGlobal('prompt', (message: string, value: string) => (asked.push([message, value]), answers.shift() ?? null));
  return asked;
}

beforeEach(() => {
  backend.reset();
  backend.on('typed_path', (args) => {
    const path = String(args.path).replace(/^~/, '/home/me');
    if (args.kind === 'save' && !path.includes('/')) return { path: `/home/me/Downloads/${path}`, problem: null };
    return { path, problem: path.includes('typo') ? 'missing' : null };
  });
});
afterEach(() => vi.unstubAllGlobals());

describe('typed paths in a browser', () => {
  it('asks again with the reason until the path is there, and answers it completed', async () => {
    const asked = prompts('~/typo', '~/shoot');
    expect(await askTypedPath('folder', 'Where is the project folder?', '')).toBe('/home/me/shoot');
    expect(asked).toEqual([
      ['Where is the project folder?', ''],
      ['Nothing is at /home/me/typo. Check the spelling, or type the whole path.\n\nWhere is the project folder?', '~/typo'],
    ]);
    expect(backend.calls.map((c) => c.args)).toEqual([
      { path: '~/typo', kind: 'folder', wait: true },
      { path: '~/shoot', kind: 'folder', wait: true },
    ]);
  });

  it('asks again with why a folder that is there cannot be read', async () => {
    backend.on('typed_path', (args) =>
      String(args.path) === '~/closed' ? { path: '/home/me/closed', problem: 'unlisted', reason: 'denied' } : { path: '/home/me/open', problem: null },
    );
    const asked = prompts('~/closed', '~/open');
    expect(await askTypedPath('folder', 'Where is the project folder?', '')).toBe('/home/me/open');
    expect(asked[1]).toEqual(['Can’t read /home/me/closed: permission denied.\n\nWhere is the project folder?', '~/closed']);
  });

  it.each([
    ['a cancel', [null]],
    ['a blank answer', ['  ']],
  ])('answers nothing after %s', async (_what, answers) => {
    prompts(...answers);
    expect(await askTypedPath('file', 'Which taste file should be imported?', '')).toBeNull();
    expect(backend.count('typed_path')).toBe(0);
  });

  it('says where a save goes when it was not typed in full, and keeps a full path as it is', async () => {
    prompts('report.txt');
    const confirmed: string[] = [];
    let accept = true;
    vi.stubGlobal('confirm', (m: string) => (confirmed.push(m), accept));
    expect(await askTypedPath('save', 'Where should the diagnostics report be saved?', 'report.txt')).toBe('/home/me/Downloads/report.txt');
    expect(confirmed).toEqual(['Save as /home/me/Downloads/report.txt?']);
    prompts('report.txt');
    accept = false;
    expect(await askTypedPath('save', 'Where?', 'report.txt')).toBeNull();
    prompts('/tmp/a.txt');
    expect(await askTypedPath('save', 'Where?', '')).toBe('/tmp/a.txt');
    expect(confirmed).toHaveLength(2);
  });

  it('asks before saving over a file, and asks the question again when the user says no', async () => {
    backend.on('typed_path', (args) => ({ path: String(args.path).replace(/^~/, '/home/me'), problem: 'exists' }));
    const confirmed: string[] = [];
    const says = [false, true];
    vi.stubGlobal('confirm', (m: string) => (confirmed.push(m), says.shift()));
    const asked = prompts('~/Pictures/shoot/IMG_0001.jpg', '~/Pictures/shoot/IMG_0001.jpg');
    expect(await askTypedPath('save', 'Where should the diagnostics report be saved?', 'report.txt')).toBe('/home/me/Pictures/shoot/IMG_0001.jpg');
    expect(confirmed).toEqual(['/home/me/Pictures/shoot/IMG_0001.jpg already exists. Replace it?', '/home/me/Pictures/shoot/IMG_0001.jpg already exists. Replace it?']);
    expect(asked.map(([m]) => m)).toEqual(['Where should the diagnostics report be saved?', 'Where should the diagnostics report be saved?']);
  });

  it('makes a folder to write into once the user agrees, asking nothing more', async () => {
    backend.on('typed_path', (args) =>
      args.create ? { path: '/home/me/new/export', problem: null } : { path: '/home/me/new/export', problem: 'create', folder: '/home/me/new/export' },
    );
    const confirmed: string[] = [];
    vi.stubGlobal('confirm', (m: string) => (confirmed.push(m), true));
    prompts('~/new/export');
    expect(await askTypedPath('target', 'Where should the photos be copied?', '')).toBe('/home/me/new/export');
    expect(confirmed).toEqual(['/home/me/new/export is not there yet. Create this folder?']);
    expect(backend.calls.map((c) => c.args)).toEqual([
      { path: '~/new/export', kind: 'target', wait: true },
      { path: '~/new/export', kind: 'target', create: true, wait: true },
    ]);
    // Said no: nothing is made and the question comes again.
    backend.calls = [];
    confirmed.length = 0;
    vi.stubGlobal('confirm', (m: string) => (confirmed.push(m), false));
    prompts('~/new/export', null);
    expect(await askTypedPath('target', 'Where?', '')).toBeNull();
    expect(backend.calls.filter((c) => c.args.create)).toEqual([]);
  });

  it('asks nothing more once the user went elsewhere while the share was slow, however it answers', async () => {
    SHARE_WAIT.slowAfterMs = 20;
    const answer = deferred<unknown>();
    backend.on('typed_path', () => answer.promise).on('path_shares', () => ['/mnt/nas']);
    const asked = prompts('/mnt/nas/shoot', '~/other');
    const typed = askTypedPath('folder', 'Where is the project folder?', '');
    await vi.waitFor(() => expect(shareWaitStore.get()?.share).toBe('/mnt/nas'));
    showModule('settings');
    expect(await typed).toBeNull();
    answer.resolve({ path: '/mnt/nas/shoot', problem: 'missing' });
    for (let i = 0; i < 6; i++) await tick();
    expect(asked).toHaveLength(1);
    showModule('culling');
  });
});
