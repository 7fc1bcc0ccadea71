import { describe, expect, it } from 'vitest';
import { keepShown, NO_SELECTION, selectByPointer, type Selection } from './selection';
import type { SelectHow } from './PhotoTile';

const nav = ['a', 'b', 'c', 'd', 'e'];
const sel = (selected: string | null, multi: string[] = [], anchor: string | null = null): Selection => ({ selected, multi: new Set(multi), anchor });
const plain = (s: Selection) => ({ selected: s.selected, multi: [...s.multi], anchor: s.anchor });

describe('selection by pointer', () => {
  it.each<[string, Selection, string, SelectHow, ReturnType<typeof plain>]>([
    ['plain selects and clears the set', sel('a', ['a', 'b'], 'a'), 'c', 'plain', { selected: 'c', multi: [], anchor: 'c' }],
    ['range from the anchor', sel('b', [], 'b'), 'd', 'range', { selected: 'd', multi: ['b', 'c', 'd'], anchor: 'b' }],
    ['range backwards keeps the list order', sel('d', [], 'd'), 'b', 'range', { selected: 'b', multi: ['b', 'c', 'd'], anchor: 'd' }],
    ['range without an anchor starts at the selection', sel('e'), 'c', 'range', { selected: 'c', multi: ['c', 'd', 'e'], anchor: 'e' }],
    ['range with nothing selected is the path alone', NO_SELECTION, 'c', 'range', { selected: 'c', multi: [], anchor: 'c' }],
    ['toggle adds to the selected photo', sel('a', [], 'a'), 'c', 'toggle', { selected: 'c', multi: ['a', 'c'], anchor: 'c' }],
    ['toggle removes, leaving the last of the set selected', sel('c', ['a', 'b', 'c']), 'c', 'toggle', { selected: 'b', multi: ['a', 'b'], anchor: 'c' }],
    ['toggle down to one clears the set', sel('c', ['a', 'c']), 'c', 'toggle', { selected: 'a', multi: [], anchor: 'c' }],
    ['toggle off the only photo selects none', sel('a'), 'a', 'toggle', { selected: null, multi: [], anchor: 'a' }],
  ])('%s', (_name, from, path, how, want) => {
    expect(plain(selectByPointer(from, path, how, nav))).toEqual(want);
  });

  it('keeps only the shown paths and drops the anchor when the list changes', () => {
    expect(plain(keepShown(sel('a', ['a', 'b', 'c'], 'a'), new Set(['a', 'c'])))).toEqual({ selected: 'a', multi: ['a', 'c'], anchor: null });
    expect(plain(keepShown(sel('a', ['a', 'b', 'c'], 'a'), new Set(['a'])))).toEqual({ selected: 'a', multi: [], anchor: null });
  });
});
