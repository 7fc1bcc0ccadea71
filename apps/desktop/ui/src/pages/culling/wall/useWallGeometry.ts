// What the wall measures: its own width (settled 120 ms after the last change, or driven by a
// panel's width delta while one slides) and the quantised top of the viewport over it
// (read once per animation frame, changed once per 160 px) with the scroll area's height.
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { quantisedTop } from './layout';

export const WIDTH_SETTLE_MS = 120;
const MIN_WIDTH = 100;

export function useWallWidth(wall: RefObject<HTMLElement | null>, delta: number | null): number {
  const [measured, setMeasured] = useState(0);
  const sliding = useRef(delta !== null);

  useLayoutEffect(() => {
    sliding.current = delta !== null;
    // A withdrawn delta leaves a stale width behind: measure again at once.
    if (delta === null && wall.current) setMeasured(Math.floor(wall.current.clientWidth));
  }, [delta, wall]);

  useEffect(() => {
    const el = wall.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const observer = new ResizeObserver(() => {
      if (sliding.current) return;
      clearTimeout(timer);
      timer = setTimeout(() => setMeasured(Math.floor(el.clientWidth)), WIDTH_SETTLE_MS);
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      clearTimeout(timer);
    };
  }, [wall]);

  return delta === null ? measured : Math.max(MIN_WIDTH, measured + delta);
}

export interface Viewport {
  top: number;
  height: number;
}

// The wall's top inside the scroll container's content.
export function wallOffset(scroller: HTMLElement, wall: HTMLElement): number {
  return wall.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
}

export function useViewport(scroller: HTMLElement | null, wall: RefObject<HTMLElement | null>): Viewport {
  const [view, setView] = useState<Viewport>({ top: 0, height: 0 });

  useLayoutEffect(() => {
    const el = wall.current;
    if (!scroller || !el) return;
    const read = () => {
      const next = { top: quantisedTop(scroller.scrollTop, wallOffset(scroller, el)), height: scroller.clientHeight };
      setView((v) => (v.top === next.top && v.height === next.height ? v : next));
    };
    read();
    let frame = 0;
    const schedule = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        read();
      });
    };
    scroller.addEventListener('scroll', schedule, { passive: true });
    window.addEventListener('resize', schedule);
    // A wall made while its module was hidden (the analysis made again behind the settings
    // page, after the cache was cleared) read a height of 0; its scroll area growing to its
    // size when the module shows again is no scroll and no window resize.
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(schedule);
    observer?.observe(scroller);
    return () => {
      scroller.removeEventListener('scroll', schedule);
      window.removeEventListener('resize', schedule);
      observer?.disconnect();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [scroller, wall]);

  return view;
}
