import { describe, expect, it } from 'vitest';
import { centredScroll, drawnRange, markerLeft, pageBy, stripEnds } from './filmstrip';

describe('filmstrip', () => {
  it('draws 8 cells beyond each end of the visible range', () => {
    expect(drawnRange(0, 680, 300)).toEqual([0, 18]);
    expect(drawnRange(20 + 100 * 68, 680, 300)).toEqual([92, 118]);
    expect(drawnRange(20 + 295 * 68, 680, 300)).toEqual([287, 300]);
    expect(drawnRange(0, 680, 0)).toEqual([0, 0]);
  });

  it('places the marker, centres the cell and pages', () => {
    expect(markerLeft(3)).toBe(227);
    expect(centredScroll(10, 600)).toBe(20 + 680 + 34 - 300);
    expect(pageBy(200)).toBe(204);
    expect(pageBy(1000)).toBe(892);
  });

  it('knows its ends', () => {
    expect(stripEnds(2, 500, 20)).toEqual({ atStart: true, atEnd: false });
    expect(stripEnds(3, 500, 20)).toEqual({ atStart: false, atEnd: false });
    expect(stripEnds(40 + 20 * 68 - 2 - 500, 500, 20)).toEqual({ atStart: false, atEnd: true });
  });
});
