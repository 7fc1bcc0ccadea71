// The analysed photo as the page reads it from the scan's answers and events, and the order
// the wall shows it in.

export interface Photo {
  path: string;
  name: string;
  thumb: string;
  width: number;
  height: number;
  score: number;
  group: number;
  scene: number;
  taken_at: number | null;
  [key: string]: unknown;
}

export type SortOrder = 'group' | 'order' | 'time' | 'score';

export const SORT_ORDERS: readonly SortOrder[] = ['group', 'order', 'time', 'score'];

export function readSort(value: unknown): SortOrder {
  return SORT_ORDERS.includes(value as SortOrder) ? (value as SortOrder) : 'group';
}

// A scan answer can carry a missing or non-numeric score; it sorts as 0 rather than
// poisoning the comparison (NaN comparisons make Array.sort's order undefined).
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// Sorts a copy; every order is stable, so equal keys keep the analysis answer's order.
export function sortPhotos<P extends Photo>(photos: readonly P[], sort: SortOrder): P[] {
  switch (sort) {
    case 'order':
      return photos.slice();
    case 'time':
      return photos.slice().sort((a, b) => num(a.taken_at) - num(b.taken_at));
    case 'score':
      return photos.slice().sort((a, b) => num(b.score) - num(a.score));
    case 'group': {
      const rank = new Map<number, number>();
      for (const p of photos) if (!rank.has(p.group)) rank.set(p.group, rank.size);
      return photos.slice().sort((a, b) => rank.get(a.group)! - rank.get(b.group)! || num(b.score) - num(a.score));
    }
  }
}

// Which photos of the list shown end a group of similar shots: only a group with more than
// one member shown, and only where the next photo shown belongs to another group.
export function groupEnds(shown: readonly Photo[]): boolean[] {
  const members = new Map<number, number>();
  for (const p of shown) members.set(p.group, (members.get(p.group) ?? 0) + 1);
  return shown.map((p, i) => {
    const next = shown[i + 1];
    return next !== undefined && next.group !== p.group && members.get(p.group)! > 1;
  });
}
