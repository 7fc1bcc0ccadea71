import { describe, expect, it } from 'vitest';
import type { Photo } from '../wall/photo';
import { bestChips, candidateSets, clampView, compareGrid, doubleClickZoom, neighbourSet, nextChallenger, pickShown, pictureRect, setMembers, wheelZoom } from './compare';

const ph = (name: string, group: number, score: number, scene = 0): Photo => ({ path: `/s/${name}.jpg`, name, thumb: '', width: 3, height: 2, score, group, scene, taken_at: null });

describe('compare sets', () => {
  const all = [ph('a', 1, 0.5), ph('b', 2, 0.9), ph('c', 1, 0.8), ph('d', 3, 0.4, 1), ph('e', 2, 0.2, 1), ph('f', 1, 0.6)];

  it('takes the keys of more than one photo in the order of the list shown', () => {
    const shown = [all[1]!, all[3]!, all[0]!];
    expect(candidateSets(shown, all, 'group')).toEqual([2, 1]);
    expect(candidateSets(shown, all, 'scene')).toEqual([0, 1]);
  });

  it('orders members by score', () => {
    expect(setMembers(all, 1, 'group').map((p) => p.name)).toEqual(['c', 'f', 'a']);
  });

  it('keeps the photos shown before, fills with the best and always shows the selection', () => {
    const m = ['/c', '/f', '/a', '/g'];
    expect(pickShown([], m, 2, null)).toEqual(['/c', '/f']);
    expect(pickShown(['/a', '/x'], m, 2, null)).toEqual(['/a', '/c']);
    expect(pickShown(['/c', '/f'], m, 2, '/g')).toEqual(['/c', '/g']);
    // A count above the set's size shows the whole set.
    expect(pickShown([], m.slice(0, 3), 4, null)).toEqual(['/c', '/f', '/a']);
  });

  it('cycles the challenger through the members, skipping the shown ones', () => {
    const m = ['/1', '/2', '/3', '/4'];
    expect(nextChallenger(['/1', '/2'], m, 1, '/1')).toEqual(['/1', '/3']);
    expect(nextChallenger(['/1', '/4'], m, 1, '/1')).toEqual(['/1', '/2']);
    expect(nextChallenger(['/1', '/2'], m, -1, '/1')).toEqual(['/1', '/4']);
    // The selected photo in the last slot stays; the slot before it takes the challenger.
    expect(nextChallenger(['/1', '/2'], m, 1, '/2')).toEqual(['/3', '/2']);
    expect(nextChallenger(['/1', '/2'], ['/1', '/2'], 1, '/1')).toEqual(['/1', '/2']);
  });

  it('steps between sets and comes in from outside at either end', () => {
    expect(neighbourSet([4, 7, 9], 7, 1)).toBe(9);
    expect(neighbourSet([4, 7, 9], 9, 1)).toBeNull();
    expect(neighbourSet([4, 7, 9], 4, -1)).toBeNull();
    expect(neighbourSet([4, 7, 9], null, 1)).toBe(4);
    expect(neighbourSet([4, 7, 9], 5, -1)).toBe(9);
    expect(neighbourSet([], null, 1)).toBeNull();
  });
});

describe('compare zoom', () => {
  it('keeps the point under the pointer in place', () => {
    const v = wheelZoom({ s: 1, x: 0, y: 0 }, -500, 0.25, -0.1);
    expect(v.s).toBeCloseTo(Math.exp(1.1));
    // The image point under the pointer: (px - x) / s from the centre, before and after.
    expect((0.25 - v.x) / v.s).toBeCloseTo(0.25);
    expect((-0.1 - v.y) / v.s).toBeCloseTo(-0.1);
  });

  it('clamps scale and pan', () => {
    expect(clampView({ s: 30, x: 9, y: -9 })).toEqual({ s: 12, x: 5.5, y: -5.5 });
    expect(clampView({ s: 0.5, x: 0.3, y: 0.1 })).toEqual({ s: 1, x: 0, y: 0 });
    expect(wheelZoom({ s: 2, x: 0.4, y: 0 }, 2000, 0, 0)).toEqual({ s: 1, x: 0, y: 0 });
  });

  it('double-click zooms to 2.5 about the pointer and back', () => {
    const v = doubleClickZoom({ s: 1, x: 0, y: 0 }, 0.5, 0);
    expect(v).toEqual({ s: 2.5, x: -0.75, y: 0 });
    expect(doubleClickZoom(v, 0, 0)).toEqual({ s: 1, x: 0, y: 0 });
    expect(pictureRect(v)).toEqual({ size: 250, left: -150, top: -75 });
  });
});

describe('compare grid', () => {
  it.each([
    // Two landscape photos on a wide stage stand side by side.
    [2, 1200, 600, 1.5, 2],
    // Two landscape photos on a tall stage stack.
    [2, 600, 1200, 1.5, 1],
    [4, 1200, 800, 1.5, 2],
    [3, 1800, 500, 1.5, 3],
  ])('%i photos on %i × %i (ratio %f) take %i columns', (n, w, h, r, cols) => {
    expect(compareGrid(n, w, h, r).cols).toBe(cols);
  });

  it('sizes cells from the gaps', () => {
    expect(compareGrid(4, 1212, 812, 1.5)).toEqual({ cols: 2, rows: 2, cellWidth: 600, cellHeight: 400 });
  });
});

describe('best chips', () => {
  it.each([
    [[0.8, 0.5], [true, false]],
    [[0.5, 0.5], [false, false]],
    [[0.9, null, 0.9, 0.1], [true, false, true, false]],
    [[0.7, null], [false, false]],
  ])('%j', (values, want) => {
    expect(bestChips(values)).toEqual(want);
  });
});
