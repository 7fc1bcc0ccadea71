// The compare view's rules as pure functions: which similar shots form a set, which of them
// stand side by side, the shared zoom and pan, and the grid the cells are laid out in.
import type { Photo } from '../wall/photo';

export type CompareScope = 'group' | 'scene';

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export const setKey = (p: Photo, scope: CompareScope): number => (scope === 'group' ? p.group : p.scene);

// The keys of the sets, in the order of the list shown, that hold more than one photo.
export function candidateSets(shown: readonly Photo[], all: readonly Photo[], scope: CompareScope): number[] {
  const size = new Map<number, number>();
  for (const p of all) size.set(setKey(p, scope), (size.get(setKey(p, scope)) ?? 0) + 1);
  const out: number[] = [];
  const seen = new Set<number>();
  for (const p of shown) {
    const k = setKey(p, scope);
    if (seen.has(k)) continue;
    seen.add(k);
    if ((size.get(k) ?? 0) > 1) out.push(k);
  }
  return out;
}

// A set's members, best first; equal scores keep the list's order.
export function setMembers(all: readonly Photo[], key: number, scope: CompareScope): Photo[] {
  return all.filter((p) => setKey(p, scope) === key).sort((a, b) => num(b.score) - num(a.score));
}

// The paths side by side: those shown before that are still members (up to the count), then
// the best members to fill up; the selected photo is always among them.
export function pickShown(previous: readonly string[], members: readonly string[], count: number, selected: string | null): string[] {
  const n = Math.min(count, members.length);
  const inSet = new Set(members);
  const out = previous.filter((p) => inSet.has(p)).slice(0, n);
  for (const m of members) {
    if (out.length >= n) break;
    if (!out.includes(m)) out.push(m);
  }
  if (selected !== null && inSet.has(selected) && !out.includes(selected) && n > 0) out[n - 1] = selected;
  return out;
}

// The slot a challenger replaces: the last one, unless the selected photo stands there (it
// must stay shown), then the last of the others.
export function challengerSlot(shown: readonly string[], selected: string | null): number {
  for (let i = shown.length - 1; i >= 0; i--) if (shown[i] !== selected) return i;
  return -1;
}

// The next challenger: the slot cycles through the members in score order, from the one it
// holds in the given direction, skipping the photos already shown.
export function nextChallenger(shown: readonly string[], members: readonly string[], dir: 1 | -1, selected: string | null): string[] {
  const slot = challengerSlot(shown, selected);
  if (slot < 0 || members.length === 0) return shown.slice();
  const from = members.indexOf(shown[slot]!);
  for (let step = 1; step <= members.length; step++) {
    const cand = members[(((from + dir * step) % members.length) + members.length) % members.length]!;
    if (!shown.includes(cand)) {
      const out = shown.slice();
      out[slot] = cand;
      return out;
    }
  }
  return shown.slice();
}

export function putInSlot(shown: readonly string[], path: string, selected: string | null): string[] {
  const slot = challengerSlot(shown, selected);
  if (slot < 0 || shown.includes(path)) return shown.slice();
  const out = shown.slice();
  out[slot] = path;
  return out;
}

// The neighbouring set's key; from a photo outside every set, forwards goes to the first set
// and backwards to the last.
export function neighbourSet(sets: readonly number[], current: number | null, dir: 1 | -1): number | null {
  if (sets.length === 0) return null;
  const i = current === null ? -1 : sets.indexOf(current);
  if (i < 0) return dir > 0 ? sets[0]! : sets[sets.length - 1]!;
  return sets[i + dir] ?? null;
}

// Zoom and pan shared by every cell: scale 1..12, offsets in fractions of a cell.
export interface CompareView {
  s: number;
  x: number;
  y: number;
}

export const UNZOOMED: CompareView = { s: 1, x: 0, y: 0 };
export const MAX_SCALE = 12;
export const ZOOMED = 1.02;
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function clampView(v: CompareView): CompareView {
  const s = clamp(v.s, 1, MAX_SCALE);
  const m = (s - 1) / 2;
  return { s, x: m === 0 ? 0 : clamp(v.x, -m, m), y: m === 0 ? 0 : clamp(v.y, -m, m) };
}

// Scales about the pointer at (px, py), fractions of the cell from its centre, so the point
// under it stays put.
export function zoomAbout(v: CompareView, s2: number, px: number, py: number): CompareView {
  const s = clamp(s2, 1, MAX_SCALE);
  return clampView({ s, x: px - (s / v.s) * (px - v.x), y: py - (s / v.s) * (py - v.y) });
}

export const wheelZoom = (v: CompareView, deltaY: number, px: number, py: number) => zoomAbout(v, v.s * Math.exp(-deltaY * 0.0022), px, py);

export const doubleClickZoom = (v: CompareView, px: number, py: number) => (v.s > ZOOMED ? UNZOOMED : zoomAbout(v, 2.5, px, py));

export const panBy = (v: CompareView, dx: number, dy: number) => clampView({ s: v.s, x: v.x + dx, y: v.y + dy });

// Where the picture is drawn inside its cell, as percentages of the cell.
export function pictureRect(v: CompareView): { size: number; left: number; top: number } {
  return { size: v.s * 100, left: (0.5 - v.s / 2 + v.x) * 100, top: (0.5 - v.s / 2 + v.y) * 100 };
}

export interface CompareGrid {
  cols: number;
  rows: number;
  cellWidth: number;
  cellHeight: number;
}

export const CELL_GAP = 12;

// The column count that gives each picture the largest area (the fewest columns on a tie).
export function compareGrid(n: number, width: number, height: number, meanRatio: number): CompareGrid {
  let best: CompareGrid = { cols: 1, rows: Math.max(1, n), cellWidth: width, cellHeight: height };
  let bestArea = -1;
  const ratio = meanRatio > 0 && Number.isFinite(meanRatio) ? meanRatio : 1;
  for (let c = 1; c <= Math.max(1, n); c++) {
    const r = Math.ceil(n / c);
    const cellWidth = (width - CELL_GAP * (c - 1)) / c;
    const cellHeight = (height - CELL_GAP * (r - 1)) / r;
    const side = Math.min(cellWidth, cellHeight * ratio);
    const area = (side * side) / ratio;
    if (area > bestArea) {
      bestArea = area;
      best = { cols: c, rows: r, cellWidth, cellHeight };
    }
  }
  return best;
}

// Which metric chips are marked best: the highest value, when it beats the lowest and at
// least two values exist.
export function bestChips(values: readonly (number | null)[]): boolean[] {
  const real = values.filter((v): v is number => v !== null && Number.isFinite(v));
  if (real.length < 2) return values.map(() => false);
  const hi = Math.max(...real);
  const lo = Math.min(...real);
  return values.map((v) => v !== null && v === hi && hi > lo);
}

// The distinct people (ids 0 and up) in a photo, in the order of its faces.
export function peopleOf(p: Photo): number[] {
  const ids = Array.isArray(p.people) ? (p.people as unknown[]) : [];
  const out: number[] = [];
  for (const id of ids) if (typeof id === 'number' && id >= 0 && !out.includes(id)) out.push(id);
  return out;
}
