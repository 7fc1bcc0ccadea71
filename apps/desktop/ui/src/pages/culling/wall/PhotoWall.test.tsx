import { act, createRef, memo, useCallback } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from '../../../test/render';
import type { Box, WallItem, WallLayout } from './layout';
import { PhotoWall, selectQuietly, type PhotoWallHandle } from './PhotoWall';

// jsdom lays nothing out: the wall is 1200 px wide, the scroller 800 px high, and the wall's
// rectangle moves up as the scroller scrolls, as in a browser.
let frames: FrameRequestCallback[] = [];
const flushFrames = () =>
  act(() => {
    const run = frames;
    frames = [];
    for (const f of run) f(0);
  });

let scroller: HTMLDivElement;
let reads = 0;
beforeEach(() => {
  frames = [];
  reads = 0;
  vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
  vi.stubGlobal('cancelAnimationFrame', () => {});
  scroller = document.createElement('div');
  document.body.appendChild(scroller);
  Object.defineProperty(scroller, 'clientHeight', { value: 800, configurable: true });
  Object.defineProperty(scroller, 'scrollHeight', { get: () => 60_000, configurable: true });
  let top = 0;
  Object.defineProperty(scroller, 'scrollTop', {
    get: () => {
      reads++;
      return top;
    },
    set: (v: number) => (top = v),
    configurable: true,
  });
  scroller.scrollTo = vi.fn() as never;
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(function (this: HTMLElement) {
    return this.classList.contains('photo-wall') ? 1200 : 0;
  });
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const y = this.classList.contains('photo-wall') ? -top : 0;
    return { top: y, left: 0, width: 0, height: 0, right: 0, bottom: y, x: 0, y, toJSON: () => ({}) } as DOMRect;
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  scroller.remove();
});

const scrollTo = async (y: number, events = 1) => {
  scroller.scrollTop = y;
  for (let i = 0; i < events; i++) scroller.dispatchEvent(new Event('scroll'));
  await flushFrames();
};

// 1000 photos of ratio 1.5 on 1200 px: rows of four, 197 px high, 203 px apart.
const items: WallItem[] = Array.from({ length: 1000 }, (_, i) => ({ key: `/p/${i}.jpg`, ratio: 1.5, gapAfter: false }));
const tileRenders = new Map<string, number>();
const Tile = memo(function Tile({ path, box }: { path: string; box: Box }) {
  tileRenders.set(path, (tileRenders.get(path) ?? 0) + 1);
  return <div className="photo-tile" data-path={path} style={{ width: box.width }} />;
});

function Wall(p: { layout?: WallLayout; selected?: string | null; multi?: Set<string> | null; delta?: number | null; handle?: React.Ref<PhotoWallHandle> }) {
  const renderTile = useCallback((i: number, box: Box) => <Tile key={items[i]!.key} path={items[i]!.key} box={box} />, []);
  return (
    <PhotoWall
      items={items}
      scroller={scroller}
      renderTile={renderTile}
      layout={p.layout ?? 'justified'}
      selected={p.selected ?? null}
      multi={p.multi ?? null}
      widthDelta={p.delta ?? null}
      ref={p.handle}
    />
  );
}

const shown = (el: HTMLElement) => [...el.querySelectorAll('[data-path]')].map((t) => Number(/(\d+)\.jpg/.exec(t.getAttribute('data-path')!)![1]));

describe('PhotoWall', () => {
  it('draws only the band from 1.5 screens above to 3 below, redrawing once per 160 px and never a tile again', async () => {
    tileRenders.clear();
    const view = await render(<Wall />);
    const wall = view.el.querySelector<HTMLElement>('.photo-wall')!;
    expect(wall.style.height).toBe(`${250 * 203 - 6}px`);
    // Top 0: rows whose top is at most 2400 px, rows 0 to 11.
    expect(shown(view.el)).toEqual(Array.from({ length: 48 }, (_, i) => i));

    // Inside the first 160 px nothing changes, however many events arrive.
    await scrollTo(159, 5);
    expect(shown(view.el)).toHaveLength(48);

    // 1000 px reads as 960: the band reaches 3360 px, row 16.
    await scrollTo(1000);
    expect(shown(view.el)).toEqual(Array.from({ length: 68 }, (_, i) => i));
    // Far down: the band runs from 20000 − 1200 to 20000 + 2400 → rows 92 to 110.
    await scrollTo(20_000);
    const far = shown(view.el);
    expect(far[0]).toBe(92 * 4);
    expect(far.at(-1)).toBe(110 * 4 + 3);
    await scrollTo(0);
    // Tiles that stayed in the window were drawn once; those that came back were drawn twice.
    expect(tileRenders.get('/p/0.jpg')).toBe(2);
    expect([...tileRenders.values()].every((n) => n <= 2)).toBe(true);
    view.unmount();
  });

  it('coalesces scroll events to one read per frame', async () => {
    const view = await render(<Wall />);
    reads = 0;
    scroller.scrollTop = 400;
    for (let i = 0; i < 10; i++) scroller.dispatchEvent(new Event('scroll'));
    expect(frames).toHaveLength(1);
    await flushFrames();
    expect(reads).toBeLessThanOrEqual(2);
    view.unmount();
  });

  it('steps by rows and pages, reveals with margins, and frames the selection', async () => {
    const handle = createRef<PhotoWallHandle>();
    const view = await render(<Wall handle={handle} selected="/p/5.jpg" multi={new Set(['/p/5.jpg', '/p/6.jpg', '/p/900.jpg'])} />);
    const h = handle.current!;
    expect(h.rowStep('/p/5.jpg', 1)).toBe('/p/9.jpg');
    expect(h.rowStep('/p/5.jpg', -1)).toBe('/p/1.jpg');
    expect(h.rowStep('/p/1.jpg', -1)).toBeNull();
    expect(h.rowStep('/p/998.jpg', 1)).toBeNull();
    expect(h.rowStep('/p/5.jpg', 1, (k) => k !== '/p/9.jpg')).toBe('/p/8.jpg');
    // 800 − 197 = 603 px down from row 1 (203) reaches 806, row 4 (812).
    expect(h.pageStep('/p/5.jpg', 1)).toBe('/p/17.jpg');
    expect(h.rowStep('/p/unknown.jpg', 1)).toBeNull();

    h.reveal('/p/200.jpg');
    expect(scroller.scrollTo).toHaveBeenLastCalledWith({ top: 50 * 203 + 197 - 800 + 24, behavior: 'smooth' });
    // A second reveal within the glide starts from the first one's target.
    h.reveal('/p/204.jpg');
    expect(scroller.scrollTo).toHaveBeenLastCalledWith({ top: 51 * 203 + 197 - 800 + 24, behavior: 'smooth' });
    h.reveal('/p/0.jpg');
    expect(scroller.scrollTo).toHaveBeenLastCalledWith({ top: 0, behavior: 'smooth' });

    // The selected frame, and a frame for the other selected tile in the window (900 is not).
    expect(view.el.querySelectorAll('.wall-frame.selected')).toHaveLength(1);
    expect(view.el.querySelectorAll('.wall-frame.multi')).toHaveLength(1);

    // A cleared selection's frame fades out where it was, then goes.
    vi.useFakeTimers();
    await view.rerender(<Wall handle={handle} selected={null} />);
    expect(view.el.querySelector<HTMLElement>('.wall-frame.selected.leaving')!.style.transform).toBe('translate(301.5px, 203px)');
    await act(async () => void vi.advanceTimersByTime(150));
    expect(view.el.querySelector('.wall-frame.selected')).toBeNull();
    vi.useRealTimers();
    view.unmount();
  });

  it('reveals every new selection except one made on its tile', async () => {
    const view = await render(<Wall />);
    await flushFrames();
    // Row 51 is far below the viewport.
    await view.rerender(<Wall selected="/p/204.jpg" />);
    expect(scroller.scrollTo).toHaveBeenLastCalledWith({ top: 51 * 203 + 197 - 800 + 24, behavior: 'smooth' });
    const calls = vi.mocked(scroller.scrollTo).mock.calls.length;
    selectQuietly('/p/400.jpg');
    await view.rerender(<Wall selected="/p/400.jpg" />);
    expect(scroller.scrollTo).toHaveBeenCalledTimes(calls);
    await view.rerender(<Wall selected="/p/0.jpg" />);
    expect(scroller.scrollTo).toHaveBeenLastCalledWith({ top: 0, behavior: 'smooth' });
    view.unmount();
  });

  it('lays out at once with a width delta and measures again when it is withdrawn', async () => {
    const view = await render(<Wall layout="grid" />);
    const width = () => Number.parseFloat(view.el.querySelector<HTMLElement>('[data-path="/p/0.jpg"]')!.style.width);
    expect(width()).toBeCloseTo((1200 - 6 * 7) / 8, 6);
    await view.rerender(<Wall layout="grid" delta={-300} />);
    expect(width()).toBeCloseTo((900 - 6 * 5) / 6, 6);
    await view.rerender(<Wall layout="grid" delta={-1500} />);
    expect(width()).toBeCloseTo((100 - 6) / 2, 6);
    await view.rerender(<Wall layout="grid" />);
    expect(width()).toBeCloseTo((1200 - 6 * 7) / 8, 6);
    view.unmount();
  });
});
