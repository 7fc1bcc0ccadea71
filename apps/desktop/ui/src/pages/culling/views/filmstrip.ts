// The single view's filmstrip geometry: 68 px cells after a 20 px margin, drawn only near
// the visible range.
export const CELL = 68;
export const MARGIN = 20;
// Cells drawn beyond each end of the visible range.
export const OVERDRAW = 8;
// The drawn range follows the scroll only after moves this large.
export const FOLLOW = 136;

export function drawnRange(scroll: number, width: number, count: number): [number, number] {
  const first = Math.floor((scroll - MARGIN) / CELL);
  const last = Math.ceil((scroll + width - MARGIN) / CELL);
  return [Math.max(0, first - OVERDRAW), Math.min(count, Math.max(0, last + OVERDRAW))];
}

export const markerLeft = (index: number) => index * CELL + 23;

export const centredScroll = (index: number, width: number) => MARGIN + index * CELL + CELL / 2 - width / 2;

export const pageBy = (width: number) => Math.max(3 * CELL, width - 108);

export function stripEnds(scroll: number, width: number, count: number): { atStart: boolean; atEnd: boolean } {
  return { atStart: scroll <= 2, atEnd: scroll + width >= 2 * MARGIN + count * CELL - 2 };
}
