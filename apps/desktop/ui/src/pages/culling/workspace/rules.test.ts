import { describe, expect, it } from 'vitest';
import { translate, type Locale } from '../../../i18n/i18n';
import { addSkip, chooseTier, decisionsFromAnswer, estimateSeconds, etaSeconds, liveDecisions, scanCounts, skipLines, tierPacks } from './rules';
import { noSkips, type Decision } from './state';

const judged = (state: Decision['state'], k = 'reason.keepGroup'): Decision => ({ state, manual: false, reasons: [{ k }] });

describe('live decisions under the user marks', () => {
  it('puts a mark made during the analysis in front of the live reasons, and drops a cleared one', () => {
    const decided = new Map<string, Decision>([
      ['a', judged('keep')],
      ['b', { state: 'reject', manual: true, reasons: [] }],
      ['c', judged('review')],
    ]);
    const arrived = new Map([['a', {}], ['b', {}], ['c', {}]]);
    // "b" was marked when the analysis started and the mark was cleared since; "a" is marked now;
    // "d" is marked but not analysed yet.
    const out = liveDecisions(decided, { b: 'reject' }, { a: 'reject', d: 'keep' }, arrived);
    expect(out.get('a')).toEqual({
      state: 'reject',
      manual: true,
      reasons: [{ k: 'reason.manual', p: { stateKey: 'state.reject' } }, { k: 'reason.keepGroup' }],
    });
    expect(out.has('b')).toBe(false);
    expect(out.get('c')).toEqual(judged('review'));
    expect(out.has('d')).toBe(false);
    // The live map itself is left alone.
    expect(decided.get('a')).toEqual(judged('keep'));
  });

  it('does not stack manual reasons when the earlier entry was already manual', () => {
    const decided = new Map<string, Decision>([['a', { state: 'keep', manual: true, reasons: [{ k: 'reason.manual', p: { stateKey: 'state.keep' } }] }]]);
    const out = liveDecisions(decided, { a: 'keep' }, { a: 'keep' }, new Map([['a', {}]]));
    expect(out.get('a')!.reasons).toEqual([{ k: 'reason.manual', p: { stateKey: 'state.keep' } }]);
  });
});

describe('decide_photos answers', () => {
  it('reads one letter per known path, anything unknown as review, and the manual indexes', () => {
    const out = decisionsFromAnswer(['a', 'b', 'c', 'd'], { rev: 3, states: 'kxr?', manual: [1] });
    expect([...out].map(([p, d]) => [p, d.state, d.manual])).toEqual([
      ['a', 'keep', false],
      ['b', 'reject', true],
      ['c', 'review', false],
      ['d', 'review', false],
    ]);
  });
});

describe('counts during an analysis', () => {
  it('counts every file, the live states and the untouched ones, and keeps the object while unchanged', () => {
    const files = ['a', 'b', 'c'].map((path) => ({ path, width: 3, height: 2, cached: false }));
    const decisions = new Map<string, Decision>([
      ['a', { state: 'keep', manual: true, reasons: [] }],
      ['b', judged('reject')],
    ]);
    const first = scanCounts(files, decisions, { stars: { c: 2 } }, null);
    expect(first).toEqual({ all: 3, keep: 1, review: 0, reject: 1, untouched: 1 });
    expect(scanCounts(files, new Map(decisions), { stars: { c: 2 } }, first)).toBe(first);
    expect(scanCounts(files, decisions, {}, first)).not.toBe(first);
  });
});

describe('time estimates', () => {
  it.each([
    [1000, 8, 'fast', 38],
    [1000, 8, 'high', 63],
    [10, 4, 'ultra', 30],
    [100, 16, 'standard', 3],
    [0, 8, 'fast', 0],
    [100, 0, 'fast', 30],
  ])('%i files on %i cores at %s take %i s', (n, cores, tier, s) => {
    expect(estimateSeconds(n, cores, tier)).toBe(s);
  });

  it('says nothing before four photos, then at least one second', () => {
    expect(etaSeconds(10_000, 3, 100)).toBeNull();
    expect(etaSeconds(10_000, 4, 100)).toBe(240);
    expect(etaSeconds(1, 99, 100)).toBe(1);
  });
});

describe('the analysis tier', () => {
  const facts = (installed: string[], memoryGb = 8, cores = 4) => ({ installed: (p: string) => installed.includes(p), memoryGb, cores });
  it.each([
    ['the chosen tier wins', 'ultra', facts(['standard']), 'ultra'],
    ['only the high model is there', null, facts(['high']), 'high'],
    ['only the standard model is there', null, facts(['standard'], 32, 16), 'fast'],
    ['both, on a strong machine', null, facts(['standard', 'high'], 16, 8), 'high'],
    ['neither, on a small machine', null, facts([], 16, 4), 'fast'],
  ] as const)('%s', (_, set, f, tier) => {
    expect(chooseTier(set, f)).toBe(tier);
  });

  it('never picks a tier whose model this build cannot get', () => {
    const noHigh = (installed: string[]) => ({ ...facts(installed, 32, 16), available: (p: string) => p !== 'high' });
    expect(chooseTier(null, noHigh([]))).toBe('fast');
    expect(chooseTier(null, noHigh(['standard']))).toBe('fast');
    // A high model put there by hand is used all the same.
    expect(chooseTier(null, noHigh(['standard', 'high']))).toBe('high');
    expect(chooseTier(null, { ...facts([], 32, 16), available: () => true })).toBe('high');
  });

  it('needs the packs of each tier', () => {
    expect([tierPacks('ultra'), tierPacks('high'), tierPacks('fast')]).toEqual([['standard', 'ultra'], ['high'], ['standard']]);
  });
});

describe('the lines of the photos an analysis left out', () => {
  const told = (locale: Locale, errors: string[]) => {
    const skipped = noSkips();
    for (const e of errors) addSkip(skipped, e);
    return skipLines((k, v) => translate(locale, k, v), locale, skipped).map((l) => `${l.kind}: ${l.text}`);
  };
  const full = ['space:/home/u/.cache/thumbs: 300000:0', 'space:/home/u/.cache/thumbs: 78000:0'];

  it.each<[Locale, string[], string[]]>([
    ['en', [...full, '/p/a.jpg: not a JPEG'], [
      'space: 2 photos were left out of the analysis: there is no room left for the thumbnail cache in /home/u/.cache/thumbs. Not enough disk space: 378 kB is needed and only 0 kB is free. Make some room and try again.',
      'other: 1 photo was left out of the analysis: /p/a.jpg: not a JPEG',
    ]],
    ['zh-CN', ['/p/a.jpg: not a JPEG', ...full], [
      'space: 有 2 张照片没能分析，已跳过：缩略图缓存的文件夹 /home/u/.cache/thumbs 没有空间了。磁盘空间不够：还需要 378 kB，现在只有 0 kB 可用。先腾出点空间再试。',
      'other: 有 1 张照片没能分析，已跳过：/p/a.jpg: not a JPEG',
    ]],
    ['en', ['space:300000:5000'], ['space: 1 photo was left out of the analysis: Not enough disk space: 300 kB is needed and only 5 kB is free. Make some room and try again.']],
  ])('in %s, for %j', (locale, errors, lines) => {
    expect(told(locale, errors)).toEqual(lines);
  });
});
