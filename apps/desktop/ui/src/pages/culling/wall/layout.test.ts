import { describe, expect, it } from 'vitest';
import {
  gridBoxes,
  gridColumns,
  justifiedBoxes,
  pageStep,
  photoRatio,
  quantisedTop,
  revealTarget,
  rowStep,
  rowsOf,
  wallHeight,
  windowRange,
  type Box,
  type WallItem,
} from './layout';

const item = (key: string, ratio: number, gapAfter = false): WallItem => ({ key, ratio, gapAfter });
const round = (b: Box) => ({ left: +b.left.toFixed(2), top: +b.top.toFixed(2), width: +b.width.toFixed(2), height: +b.height.toFixed(2) });

describe('justified rows', () => {
  it('fills a row once its height drops to 200 and shows a short last row at 200 from the left', () => {
    const boxes = justifiedBoxes([item('a', 1.5), item('b', 1.5), item('c', 1.5)], 600);
    expect(boxes.map(round)).toEqual([
      { left: 0, top: 0, width: 297, height: 198 },
      { left: 303, top: 0, width: 297, height: 198 },
      { left: 0, top: 204, width: 300, height: 200 },
    ]);
    expect(wallHeight(boxes)).toBe(404);
  });

  it('does not stretch a lone photo on a wide wall', () => {
    expect(justifiedBoxes([item('a', 1.5)], 1200).map(round)).toEqual([{ left: 0, top: 0, width: 300, height: 200 }]);
  });

  it('lets a last row fill the width while its height stays within 270', () => {
    // 500 / 2 = 250: above 200, so the row never closed, but under 270, so it fills.
    const [a, b] = justifiedBoxes([item('a', 1), item('b', 1)], 506);
    expect(round(a!)).toEqual({ left: 0, top: 0, width: 250, height: 250 });
    expect(round(b!)).toEqual({ left: 256, top: 0, width: 250, height: 250 });
  });

  it('widens the gap after a group end inside a row to 12 px and adds nothing at the row end', () => {
    const boxes = justifiedBoxes([item('a', 1, true), item('b', 1, true), item('c', 1)], 412);
    expect(boxes.map(round)).toEqual([
      { left: 0, top: 0, width: 200, height: 200 },
      { left: 212, top: 0, width: 200, height: 200 },
      { left: 0, top: 206, width: 200, height: 200 },
    ]);
  });

  it('gives a photo of unknown size a square tile and keeps the rows after it sound', () => {
    const ratios = [photoRatio(4000, 3000), photoRatio(0, 0), photoRatio(3000, 2000), photoRatio(2000, 3000)];
    expect(ratios[1]).toBe(1);
    const boxes = justifiedBoxes(
      ratios.concat(ratios, ratios).map((r, i) => item(String(i), r)),
      900,
    );
    for (const b of boxes) for (const v of Object.values(b)) expect(Number.isFinite(v)).toBe(true);
    expect(wallHeight(boxes)).toBeGreaterThan(0);
  });

  it.each([
    [3000, 2000, 1.5],
    [0, 0, 1],
    [100, 0, 1],
    [0, 100, 1],
    [-4, 3, 1],
    [Number.NaN, 3, 1],
    [undefined, 3, 1],
    [Infinity, 3, 1],
  ])('ratio of %s × %s is %s', (w, h, r) => {
    expect(photoRatio(w, h)).toBe(r);
  });
});

describe('grid', () => {
  it.each([
    [1000, 7, (1000 - 36) / 7],
    [250, 2, 122],
    [100, 2, 47],
    [1500, 10, (1500 - 54) / 10],
  ])('a %s px wall has %s columns of %s px', (width, n, side) => {
    expect(gridColumns(width)).toBe(n);
    const boxes = gridBoxes(n + 1, width);
    expect(boxes[0]!.width).toBeCloseTo(side, 6);
    expect(boxes[0]!.height).toBeCloseTo(side, 6);
    expect(boxes[n - 1]!.left + side).toBeCloseTo(width, 6);
    expect(boxes[n]).toEqual({ left: 0, top: side + 6, width: side, height: side });
  });
});

describe('virtual window', () => {
  it.each([
    [0, 0, 0],
    [159, 0, 0],
    [160, 0, 160],
    [500, 100, 320],
    [50, 100, -160],
  ])('scroll %s with the wall at %s reads as top %s', (scroll, offset, top) => {
    expect(quantisedTop(scroll, offset)).toBe(top);
  });

  it('holds exactly the boxes meeting the band from 1.5 screens above to 3 below, in both layouts', () => {
    const items = Array.from({ length: 600 }, (_, i) => item(String(i), [1.5, 0.67, 1, 2.4][i % 4]!, i % 7 === 3));
    const layouts = [justifiedBoxes(items, 1180), gridBoxes(items.length, 1180), justifiedBoxes(items, 320)];
    for (const boxes of layouts) {
      for (const [top, vh] of [[0, 800], [160, 800], [4800, 800], [-320, 500], [wallHeight(boxes), 700], [1e7, 700]] as const) {
        const want = boxes.flatMap((b, i) => (b.top + b.height >= top - 1.5 * vh && b.top <= top + 3 * vh ? [i] : []));
        const [start, end] = windowRange(boxes, top, vh);
        expect(Array.from({ length: end - start }, (_, k) => start + k)).toEqual(want);
      }
    }
  });
});

describe('row and page steps', () => {
  // A 3-column grid of 10: rows [0 1 2] [3 4 5] [6 7 8] [9].
  const boxes = gridBoxes(10, 456);
  const rows = rowsOf(boxes);

  it.each([
    ['down one keeps the column', 1, 1, undefined, 4],
    ['up one keeps the column', 7, -1, undefined, 4],
    ['from the last row down is none', 9, 1, undefined, -1],
    ['from the first row up is none', 1, -1, undefined, -1],
    ['far beyond the end clamps to the last row', 0, 9, undefined, 9],
    ['a short last row takes its nearest', 8, 1, undefined, 9],
    ['a filtered-out row is passed over', 4, 1, (j: number) => j !== 6 && j !== 7 && j !== 8, 9],
    ['the nearest passing item wins', 4, 1, (j: number) => j !== 7, 6],
    ['nothing passing further on is none', 4, 1, (j: number) => j < 6, -1],
  ])('%s', (_name, from, n, pass, want) => {
    expect(rowStep(boxes, rows, from, n, pass)).toBe(want);
  });

  it('takes the first of two equally near items', () => {
    const b: Box[] = [
      { left: 50, top: 0, width: 100, height: 100 },
      { left: 0, top: 106, width: 100, height: 100 },
      { left: 100, top: 106, width: 100, height: 100 },
    ];
    expect(rowStep(b, rowsOf(b), 0, 1)).toBe(1);
  });

  it('pages by about one screen less the item, and by one row on a short screen', () => {
    const side = boxes[0]!.height;
    // The screen less the item lands exactly on row 2's top; a pixel more goes a row further.
    expect(pageStep(boxes, rows, 1, 1, 3 * side + 12, undefined)).toBe(7);
    expect(pageStep(boxes, rows, 1, 1, 3 * side + 13, undefined)).toBe(9);
    expect(pageStep(boxes, rows, 7, -1, 3 * side + 12, undefined)).toBe(1);
    expect(pageStep(boxes, rows, 1, 1, 10, undefined)).toBe(4);
    expect(pageStep(boxes, rows, 1, 1, 1e6, undefined)).toBe(9);
    expect(pageStep(boxes, rows, 9, 1, 1e6, undefined)).toBe(-1);
  });
});

describe('reveal', () => {
  it.each([
    ['already visible', 100, 300, 0, 800, 5000, null],
    ['above the top margin', 100, 300, 95, 800, 5000, 76],
    ['below the bottom margin', 700, 900, 0, 800, 5000, 124],
    ['clamped to the top', 10, 200, 100, 800, 5000, 0],
    ['clamped to the end', 4900, 5100, 3000, 800, 4300, 4300],
  ])('%s', (_name, top, bottom, current, viewport, max, want) => {
    expect(revealTarget(top, bottom, current, viewport, max)).toBe(want);
  });
});
