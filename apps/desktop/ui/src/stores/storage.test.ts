import { beforeEach, describe, expect, it } from 'vitest';
import { readCompareCount, readLayout, readPanelWidth, resetPanelWidth, setPanelWidth } from './storage';

beforeEach(() => localStorage.clear());

describe('stored view keys', () => {
  it.each([
    ['5', 2],
    ['3', 3],
    ['4', 4],
    ['x', 2],
  ])('zl.cmpn %s reads as %i', (stored, want) => {
    localStorage.setItem('zl.cmpn', stored);
    expect(readCompareCount()).toBe(want);
  });

  it.each([
    ['1000', 560],
    ['abc', 300],
    ['0', 300],
    ['250.6', 251],
    ['100', 240],
  ])('zl.w.inspector %s reads as %i', (stored, want) => {
    localStorage.setItem('zl.w.inspector', stored);
    expect(readPanelWidth('inspector')).toBe(want);
  });

  it('stores a width only when asked, and a reset removes the key', () => {
    expect(setPanelWidth('filter', 999, false)).toBe(460);
    expect(localStorage.getItem('zl.w.filter')).toBeNull();
    setPanelWidth('filter', 300.4, true);
    expect(localStorage.getItem('zl.w.filter')).toBe('300');
    expect(resetPanelWidth('filter')).toBe(236);
    expect(localStorage.getItem('zl.w.filter')).toBeNull();
  });

  it('reads an unknown layout as justified', () => {
    localStorage.setItem('zl.layout', 'mosaic');
    expect(readLayout()).toBe('justified');
    localStorage.setItem('zl.layout', 'compare');
    expect(readLayout()).toBe('compare');
  });
});
