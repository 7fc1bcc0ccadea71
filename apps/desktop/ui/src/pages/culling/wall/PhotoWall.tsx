// The virtualised wall behind the "justified" and "grid" layouts: it lays the items out,
// draws only the tiles meeting the band around the viewport, frames the selection and
// answers the keyboard's row and page steps.
import { useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState, type ReactNode, type Ref } from 'react';
import { layoutBoxes, pageStep, revealTarget, rowStep, rowsOf, wallHeight, windowRange, type Box, type WallItem, type WallLayout } from './layout';
import { useViewport, useWallWidth, wallOffset } from './useWallGeometry';
import { calm } from '../views/spring';
import '../../../styles/wall.css';

export interface PhotoWallHandle {
  rowStep(key: string, n: number, pass?: (key: string) => boolean): string | null;
  pageStep(key: string, dir: 1 | -1, pass?: (key: string) => boolean): string | null;
  reveal(key: string): void;
}

export interface PhotoWallProps {
  items: readonly WallItem[];
  scroller: HTMLElement | null;
  renderTile: (index: number, box: Box) => ReactNode;
  layout: WallLayout;
  selected: string | null;
  multi: ReadonlySet<string> | null;
  widthDelta: number | null;
  ref?: Ref<PhotoWallHandle>;
}

// A reveal scroll glides for a while; a second reveal during it starts from where the first
// is heading, not from where the glide happens to be.
const REVEAL_GLIDE_MS = 700;
const FRAME_FADE_MS = 150;

// The next selection of this path is not revealed (see below).
let quiet: string | null = null;
export function selectQuietly(path: string | null): void {
  quiet = path;
}

const boxStyle = (b: Box) => ({ transform: `translate(${b.left}px, ${b.top}px)`, width: b.width, height: b.height });

export function PhotoWall({ items, scroller, renderTile, layout, selected, multi, widthDelta, ref }: PhotoWallProps) {
  const wall = useRef<HTMLDivElement>(null);
  const width = useWallWidth(wall, widthDelta);
  const view = useViewport(scroller, wall);
  const lastReveal = useRef<{ to: number; at: number } | null>(null);

  const boxes = useMemo(() => (width > 0 ? layoutBoxes(items, width, layout) : []), [items, width, layout]);
  const rows = useMemo(() => rowsOf(boxes), [boxes]);
  const height = useMemo(() => wallHeight(boxes), [boxes]);
  const indexOf = useMemo(() => new Map(items.map((it, i) => [it.key, i])), [items]);
  const [start, end] = useMemo(() => windowRange(boxes, view.top, view.height), [boxes, view.top, view.height]);

  const tiles = useMemo(() => {
    const out: ReactNode[] = [];
    for (let i = start; i < end; i++) out.push(renderTile(i, boxes[i]!));
    return out;
  }, [start, end, boxes, renderTile]);

  const reveal = useCallback(
    (key: string) => {
      const i = indexOf.get(key);
      const box = i === undefined ? undefined : boxes[i];
      if (!box || !scroller || !wall.current) return false;
      const offset = wallOffset(scroller, wall.current);
      const recent = lastReveal.current && performance.now() - lastReveal.current.at < REVEAL_GLIDE_MS;
      const current = recent ? lastReveal.current!.to : scroller.scrollTop;
      const max = scroller.scrollHeight - scroller.clientHeight;
      const to = revealTarget(offset + box.top, offset + box.top + box.height, current, scroller.clientHeight, max);
      if (to === null) return true;
      lastReveal.current = { to, at: performance.now() };
      scroller.scrollTo({ top: to, behavior: calm() ? 'auto' : 'smooth' });
      return true;
    },
    [boxes, indexOf, scroller],
  );

  useImperativeHandle(ref, () => {
    const step = (key: string, find: (i: number, pass?: (j: number) => boolean) => number, pass?: (key: string) => boolean) => {
      const i = indexOf.get(key);
      if (i === undefined || !boxes[i]) return null;
      const j = find(i, pass && ((j: number) => pass(items[j]!.key)));
      return j < 0 ? null : items[j]!.key;
    };
    return {
      rowStep: (key, n, pass) => step(key, (i, p) => rowStep(boxes, rows, i, n, p), pass),
      pageStep: (key, dir, pass) => step(key, (i, p) => pageStep(boxes, rows, i, dir, scroller?.clientHeight ?? 0, p), pass),
      reveal: (key) => void reveal(key),
    };
  }, [boxes, rows, items, indexOf, scroller, reveal]);

  // Every new selection is scrolled into view, except one made by clicking its tile or put
  // back from the project's memo (the user is looking at it already, or the scroll is being
  // put back too). Waits for the layout when the wall has not measured yet.
  const revealed = useRef<string | null>(null);
  useEffect(() => {
    if (selected === null || selected === revealed.current) return;
    const still = quiet === selected;
    quiet = null;
    if (still) {
      revealed.current = selected;
      return;
    }
    if (reveal(selected)) revealed.current = selected;
  }, [selected, reveal]);

  const selectedIndex = selected === null ? undefined : indexOf.get(selected);
  const selectedBox = selectedIndex === undefined ? undefined : boxes[selectedIndex];
  // A frame whose selection went away fades out where it was instead of vanishing.
  const [lastBox, setLastBox] = useState<Box | undefined>(undefined);
  if (selectedBox && selectedBox !== lastBox) setLastBox(selectedBox);
  const leaving = !selectedBox && lastBox !== undefined;
  useEffect(() => {
    if (!leaving) return;
    const timer = setTimeout(() => setLastBox(undefined), FRAME_FADE_MS);
    return () => clearTimeout(timer);
  }, [leaving]);
  const frames: ReactNode[] = [];
  if (multi) {
    for (const key of multi) {
      const i = indexOf.get(key);
      if (key === selected || i === undefined || i < start || i >= end) continue;
      frames.push(<div key={key} className="wall-frame multi" style={boxStyle(boxes[i]!)} />);
    }
  }

  return (
    <div ref={wall} className={`photo-wall ${layout}`} style={{ height }} data-testid="photo-wall">
      {tiles}
      {frames}
      {selectedBox && <div className="wall-frame selected" style={boxStyle(selectedBox)} />}
      {leaving && <div className="wall-frame selected leaving" style={boxStyle(lastBox)} />}
    </div>
  );
}
