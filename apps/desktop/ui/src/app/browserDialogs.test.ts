import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from '../test/fakeBridge';

vi.mock('../bridge/bridge', async () => (await import('../test/fakeBridge')).bridgeMock);

const { askTypedPath } = await import('./browserDialogs');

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
      { path: '~/typo', kind: 'folder' },
      { path: '~/shoot', kind: 'folder' },
    ]);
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
});
