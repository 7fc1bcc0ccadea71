import { describe, expect, it } from 'vitest';
import { translate, type Locale } from '../../../i18n/i18n';
import { doneReasons, reasonsSentence, reasonText, type Reason } from './reasons';

const en = (k: string, v?: Record<string, string | number>) => translate('en', k, v);

describe('reason texts', () => {
  it.each<[Reason, string]>([
    [{ k: 'reason.nearBest' }, "Close to the group's best — compare before deciding"],
    [{ k: 'reason.nearBest', p: { diff: null } }, "Close to the group's best — compare before deciding"],
    [{ k: 'reason.nearBest', p: { diff: 3 } }, "Only 3 points behind the group's best — compare before deciding"],
    [{ k: 'reason.nearBest', p: { diff: 1 } }, "Only 1 point behind the group's best — compare before deciding"],
    // Less than half a point behind: no "0 points".
    [{ k: 'reason.nearBest', p: { diff: 0 } }, "Close to the group's best — compare before deciding"],
    [{ k: 'reason.betterExists', p: { best: 80, score: 50 } }, 'A better shot exists in this group (80 vs 50)'],
    // Scores whole points call equal come with their tenths, and both show them.
    [{ k: 'reason.betterExists', p: { best: 57.4, score: 57 } }, 'A better shot exists in this group (57.4 vs 57.0)'],
    [{ k: 'reason.betterSharp', p: { best: 62.3, score: 61.7 } }, 'A sharper shot exists in this group (62.3 vs 61.7)'],
    [{ k: 'reason.betterExists', p: { best: 57, score: 57 } }, 'A better shot exists in this group (57.0 vs 57.0)'],
    // Scores that read the same: nothing is called better.
    [{ k: 'reason.pickAmongEquals', p: { score: 43 } }, "Another shot in this group has the same score (43); the group's pick was chosen among equals"],
    [{ k: 'reason.manual', p: { stateKey: 'state.keep' } }, 'You marked this as “Keep”'],
    [{ k: 'reason.keepGroup', p: { n: 4, score: 81 } }, 'Best of 4 similar shots, overall 81'],
    [{ k: 'reason.over', p: { pct: 12 } }, 'Blown highlights: about 12% of the frame is near white'],
    // A reject that good enough photos got says what decided it: the review places ran out.
    [{ k: 'reason.reviewFull', p: { score: 65 } }, 'Overall 65, but the photos to review were already picked from higher scores'],
  ])('%o', (r, want) => {
    expect(reasonText(en, r)).toBe(want);
  });

  it.each<[Locale, Reason, string]>([
    ['zh-CN', { k: 'reason.betterExists', p: { best: 57.4, score: 57 } }, '同组里有更好的一张（57.4 对 57.0）'],
    ['zh-CN', { k: 'reason.pickAmongEquals', p: { score: 43 } }, '同组另一张分数相同（43），这组的首选是在同分的几张里挑的'],
    ['zh-CN', { k: 'reason.nearBest', p: { diff: 0 } }, '和同组最好的一张很接近，对比后再决定'],
    ['zh-CN', { k: 'reason.nearBest', p: { diff: 1 } }, '只比同组最好的一张低 1 分，对比后再决定'],
  ])('in %s: %o', (locale, r, want) => {
    expect(reasonText((k, v) => translate(locale, k, v), r)).toBe(want);
  });

  it('puts the manual reason first and drops the back end’s own copy of it', () => {
    const fetched: Reason[] = [{ k: 'reason.manual', p: { stateKey: 'state.reject' } }, { k: 'reason.keepSolo', p: { score: 77 } }];
    expect(doneReasons({ state: 'keep', manual: true }, fetched).map((r) => r.k)).toEqual(['reason.manual', 'reason.keepSolo']);
    expect(doneReasons({ state: 'keep', manual: true }, null)).toEqual([{ k: 'reason.manual', p: { stateKey: 'state.keep' } }]);
    expect(doneReasons({ state: 'keep', manual: false }, null)).toEqual([]);
    expect(doneReasons(undefined, fetched)).toEqual([]);
  });

  it.each<[Locale, string]>([
    ['en', 'You marked this as “Keep”; Overall 77, meets the keep standard'],
    ['zh-CN', '你把它标为「保留」；综合 77，达到保留标准'],
  ])('joins them in %s', (locale, want) => {
    const t = (k: string, v?: Record<string, string | number>) => translate(locale, k, v);
    const list = doneReasons({ state: 'keep', manual: true }, [{ k: 'reason.keepSolo', p: { score: 77 } }]);
    expect(reasonsSentence(t, locale, list)).toBe(want);
  });
});
