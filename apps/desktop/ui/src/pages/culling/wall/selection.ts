// Selection by pointer on tiles, filmstrips and mates: plain, range (shift) and toggle
// (command or control).
import type { SelectHow } from './PhotoTile';

export interface Selection {
  selected: string | null;
  // Empty, or two paths and more.
  multi: ReadonlySet<string>;
  anchor: string | null;
}

export const NO_SELECTION: Selection = { selected: null, multi: new Set(), anchor: null };

export function selectByPointer(s: Selection, path: string, how: SelectHow, nav: readonly string[]): Selection {
  if (how === 'range') {
    const anchor = s.anchor ?? s.selected ?? path;
    const a = nav.indexOf(anchor);
    const b = nav.indexOf(path);
    const multi = a < 0 || b < 0 ? new Set<string>() : new Set(nav.slice(Math.min(a, b), Math.max(a, b) + 1));
    return { selected: path, multi: multi.size >= 2 ? multi : new Set(), anchor };
  }
  if (how === 'toggle') {
    const set = new Set(s.multi.size > 0 ? s.multi : s.selected !== null ? [s.selected] : []);
    if (set.has(path)) set.delete(path);
    else set.add(path);
    const multi = set.size >= 2 ? set : new Set<string>();
    const last = [...set].at(-1) ?? null;
    return { selected: set.has(path) ? path : last, multi, anchor: path };
  }
  return { selected: path, multi: new Set(), anchor: path };
}

// After the filters or the search results change: no anchor, and only the paths still shown.
export function keepShown(s: Selection, shown: ReadonlySet<string>): Selection {
  const multi = new Set([...s.multi].filter((p) => shown.has(p)));
  return { ...s, anchor: null, multi: multi.size >= 2 ? multi : new Set() };
}
