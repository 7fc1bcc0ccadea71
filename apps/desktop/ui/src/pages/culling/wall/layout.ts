// The wall's geometry: justified rows and the square grid, the virtual window over the
// boxes, and the row walks behind the arrow and page keys. Pure functions of the items and
// the width, so the component only measures and draws.

export interface WallItem {
  key: string;
  ratio: number;
  gapAfter: boolean;
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export type WallLayout = 'justified' | 'grid';

export const TARGET_HEIGHT = 200;
export const GAP = 6;
export const LAST_ROW_MAX = 1.35 * TARGET_HEIGHT;
export const GRID_CELL = 150;
export const QUANTUM = 160;
export const BAND_ABOVE = 1.5;
export const BAND_BELOW = 3;

// A failed probe reports 0 × 0; one bad ratio would make NaN boxes and break every row
// after it, so anything not a finite positive shape counts as square.
export function photoRatio(width: unknown, height: unknown): number {
  const w = Number(width);
  const h = Number(height);
  const r = w / h;
  return w > 0 && h > 0 && Number.isFinite(r) && r > 0 ? r : 1;
}

export function justifiedBoxes(items: readonly WallItem[], width: number): Box[] {
  const boxes: Box[] = new Array(items.length);
  let top = 0;
  let start = 0;
  let sum = 0;
  let gaps = 0;
  const place = (end: number, height: number) => {
    let left = 0;
    for (let i = start; i < end; i++) {
      const it = items[i]!;
      const w = it.ratio * height;
      boxes[i] = { left, top, width: w, height };
      left += w + GAP + (it.gapAfter ? GAP : 0);
    }
    top += height + GAP;
  };
  for (let k = 0; k < items.length; k++) {
    const it = items[k]!;
    if (k > start) gaps += GAP + (items[k - 1]!.gapAfter ? GAP : 0);
    sum += it.ratio;
    const height = (width - gaps) / sum;
    if (height <= TARGET_HEIGHT) {
      place(k + 1, height);
      start = k + 1;
      sum = 0;
      gaps = 0;
    }
  }
  if (start < items.length) {
    const height = (width - gaps) / sum;
    place(items.length, height > LAST_ROW_MAX ? TARGET_HEIGHT : height);
  }
  return boxes;
}

export function gridColumns(width: number): number {
  return Math.max(2, Math.round(width / GRID_CELL));
}

export function gridBoxes(count: number, width: number): Box[] {
  const n = gridColumns(width);
  const side = (width - GAP * (n - 1)) / n;
  const boxes: Box[] = new Array(count);
  for (let i = 0; i < count; i++) {
    boxes[i] = { left: (i % n) * (side + GAP), top: Math.floor(i / n) * (side + GAP), width: side, height: side };
  }
  return boxes;
}

export function layoutBoxes(items: readonly WallItem[], width: number, layout: WallLayout): Box[] {
  return layout === 'grid' ? gridBoxes(items.length, width) : justifiedBoxes(items, width);
}

export function wallHeight(boxes: readonly Box[]): number {
  let h = 0;
  for (const b of boxes) h = Math.max(h, b.top + b.height);
  return h;
}

// The top the window is computed from: scrolling inside one 160 px step changes nothing,
// so the wall redraws at most once per step.
export function quantisedTop(scrollTop: number, wallOffset: number): number {
  return Math.floor((scrollTop - wallOffset) / QUANTUM) * QUANTUM;
}

// Indices [start, end) of the boxes that meet the band from 1.5 screens above the top to 3
// screens below it. Both layouts stack rows downwards, so tops and bottoms never decrease
// along the list and the band is one run found by bisection.
export function windowRange(boxes: readonly Box[], top: number, viewport: number): [number, number] {
  const from = top - BAND_ABOVE * viewport;
  const to = top + BAND_BELOW * viewport;
  let lo = 0;
  let hi = boxes.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const b = boxes[mid]!;
    if (b.top + b.height < from) lo = mid + 1;
    else hi = mid;
  }
  let end = lo;
  while (end < boxes.length && boxes[end]!.top <= to) end++;
  return [lo, end];
}

// Rows as runs of boxes with the same top: [first index, end index).
export function rowsOf(boxes: readonly Box[]): [number, number][] {
  const rows: [number, number][] = [];
  for (let i = 0; i < boxes.length; i++) {
    const last = rows[rows.length - 1];
    if (last && boxes[last[0]]!.top === boxes[i]!.top) last[1] = i + 1;
    else rows.push([i, i + 1]);
  }
  return rows;
}

function rowIndex(rows: readonly [number, number][], i: number): number {
  let lo = 0;
  let hi = rows.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (rows[mid]![0] <= i) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

const centre = (b: Box) => b.left + b.width / 2;

// The index n rows away whose centre is horizontally nearest, skipping rows with nothing
// that passes the filter; -1 when there is none (the last row going down, for one).
export function rowStep(boxes: readonly Box[], rows: readonly [number, number][], i: number, n: number, pass?: (index: number) => boolean): number {
  if (n === 0 || !boxes[i]) return -1;
  const r0 = rowIndex(rows, i);
  const dir = Math.sign(n);
  const x = centre(boxes[i]!);
  for (let r = Math.min(rows.length - 1, Math.max(0, r0 + n)); r >= 0 && r < rows.length && r !== r0; r += dir) {
    const [a, b] = rows[r]!;
    let best = -1;
    let bestD = Infinity;
    for (let j = a; j < b; j++) {
      if (pass && !pass(j)) continue;
      const d = Math.abs(centre(boxes[j]!) - x);
      if (d < bestD) {
        best = j;
        bestD = d;
      }
    }
    if (best >= 0) return best;
  }
  return -1;
}

// About one screen away: the first row in the direction whose top reaches the item's top
// moved by the screen less the item, then the nearest item of that row.
export function pageStep(boxes: readonly Box[], rows: readonly [number, number][], i: number, dir: 1 | -1, viewport: number, pass?: (index: number) => boolean): number {
  const box = boxes[i];
  if (!box) return -1;
  const r0 = rowIndex(rows, i);
  const target = box.top + dir * Math.max(box.height, viewport - box.height);
  let r = r0;
  while (r + dir >= 0 && r + dir < rows.length) {
    r += dir;
    const t = boxes[rows[r]![0]]!.top;
    if (dir > 0 ? t >= target : t <= target) break;
  }
  return rowStep(boxes, rows, i, dir * Math.max(1, Math.abs(r - r0)), pass);
}

// Where to scroll so that a box (in scroll coordinates) is visible, or null when it is
// already; the margins keep the selection frame clear of the edges.
export function revealTarget(top: number, bottom: number, current: number, viewport: number, maxScroll: number): number | null {
  let to: number | null = null;
  if (top < current + 8) to = top - 24;
  else if (bottom > current + viewport - 8) to = bottom - viewport + 24;
  return to === null ? null : Math.min(Math.max(0, maxScroll), Math.max(0, to));
}
