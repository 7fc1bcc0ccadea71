import { describe, expect, it } from 'vitest';
import { groupEnds, readSort, sortPhotos, type Photo } from './photo';

const photo = (path: string, group: number, score: number, taken_at: number | null = null): Photo => ({
  path,
  name: path,
  thumb: '',
  width: 3000,
  height: 2000,
  score,
  group,
  scene: 0,
  taken_at,
});

// The analysis answer's order: groups 7, 3, 7, 5, 3.
const answer = [photo('a', 7, 0.2, 30), photo('b', 3, 0.9, null), photo('c', 7, 0.8, 10), photo('d', 5, 0.5, 20), photo('e', 3, 0.1, 10)];
const paths = (ps: Photo[]) => ps.map((p) => p.path).join('');

describe('sort orders', () => {
  it.each([
    ['group', 'cabed'],
    ['order', 'abcde'],
    ['time', 'bceda'],
    ['score', 'bcdae'],
  ] as const)('%s gives %s', (sort, want) => {
    expect(paths(sortPhotos(answer, sort))).toBe(want);
  });

  it('leaves the answer untouched, and sorts a missing score as 0', () => {
    const odd = [photo('x', 1, Number.NaN), photo('y', 1, 0.4), photo('z', 1, 0)];
    expect(paths(sortPhotos(odd, 'score'))).toBe('yxz');
    expect(paths(answer)).toBe('abcde');
  });

  it.each([
    ['time', 'time'],
    ['bogus', 'group'],
    [undefined, 'group'],
  ])('a stored sort of %s reads as %s', (v, want) => {
    expect(readSort(v)).toBe(want);
  });
});

describe('group ends', () => {
  it('marks the last shown member of a group of several before another group, never a single or the last photo', () => {
    expect(groupEnds(sortPhotos(answer, 'group'))).toEqual([false, true, false, true, false]);
    // Group 5 alone between groups ends nothing; the list's last photo ends nothing.
    expect(groupEnds([photo('a', 1, 0), photo('b', 5, 0), photo('c', 2, 0), photo('d', 2, 0)])).toEqual([false, false, false, false]);
    expect(groupEnds([])).toEqual([]);
  });
});
