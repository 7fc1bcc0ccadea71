import { describe, expect, it } from 'vitest';
import { NO_FILTERS } from '../filters/filters';
import type { Photo } from '../wall/photo';
import { shownList, type ShownInput } from './shown';
import type { Decision } from './state';

const photo = (path: string, group: number, score: number, width = 300, height = 200): Photo => ({ path, name: path, thumb: '', width, height, score, group, scene: 0, taken_at: null });
const file = (path: string) => ({ path, width: 30, height: 20, cached: false });
const d = (state: Decision['state'], manual = false): Decision => ({ state, manual, reasons: [] });

const base: ShownInput = {
  phase: 'done',
  photos: [photo('a', 1, 0.2), photo('b', 2, 0.9), photo('c', 1, 0.8), photo('d', 3, 0.5)],
  files: [],
  arrived: new Map(),
  decisions: new Map([
    ['a', d('reject')],
    ['b', d('keep')],
    ['c', d('keep', true)],
    ['d', d('review')],
  ]),
  filters: NO_FILTERS,
  selected: null,
  project: { stars: {} },
  sort: 'group',
};

describe('the list shown', () => {
  it('orders by group with a gap after a group of several, and narrows by status keeping the selected photo', () => {
    const all = shownList(base);
    expect(all.paths).toEqual(['c', 'a', 'b', 'd']);
    expect(all.items.map((i) => i.gapAfter)).toEqual([false, true, false, false]);
    expect(all.nav).toEqual(all.paths);

    const kept = shownList({ ...base, filters: { ...NO_FILTERS, status: 'keep' }, selected: 'd' });
    expect(kept.paths).toEqual(['c', 'b', 'd']);
    // Group ends are counted over what is shown: "a", the other of "c"'s group, is not.
    expect(shownList({ ...base, filters: { ...NO_FILTERS, status: 'keep' } }).items.every((i) => !i.gapAfter)).toBe(true);
    expect(shownList({ ...base, filters: { ...NO_FILTERS, status: 'untouched' } }).paths).toEqual(['a', 'b', 'd']);
  });

  it('shows every probed file in probe order while analysing, navigating only the arrived ones', () => {
    const scanning: ShownInput = {
      ...base,
      phase: 'scanning',
      files: ['a', 'b', 'c'].map(file),
      arrived: new Map([['b', photo('b', 2, 0.9, 200, 300)]]),
      decisions: new Map([['b', d('keep')]]),
    };
    const s = shownList(scanning);
    expect(s.paths).toEqual(['a', 'b', 'c']);
    expect(s.items.map((i) => i.ratio)).toEqual([1.5, 200 / 300, 1.5]);
    expect(s.nav).toEqual(['b']);
    expect(shownList({ ...scanning, filters: { ...NO_FILTERS, status: 'keep' }, selected: 'c' }).paths).toEqual(['b', 'c']);
  });
});
