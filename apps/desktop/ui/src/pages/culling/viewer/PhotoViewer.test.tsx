import { act, createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from '../../../test/fakeBridge';
import { render } from '../../../test/render';
import type { Photo } from '../wall/photo';

vi.mock('../../../bridge/bridge', async () => ({ ...(await import('../../../test/fakeBridge')).bridgeMock, fileUrl: (p: string) => `/asset${p}` }));

const { PhotoViewer } = await import('./PhotoViewer');
const { resetOverlayForTests } = await import('./overlay');
const { resetPreviewsForTests } = await import('./previewCache');
type Props = Parameters<typeof PhotoViewer>[0];

const photo = (name: string, extra: Partial<Photo> = {}): Photo => ({
  path: `/s/${name}`,
  name,
  thumb: `/t/${name}.jpg`,
  width: 6000,
  height: 4000,
  score: 0.8,
  group: 1,
  scene: 1,
  taken_at: null,
  ...extra,
});

// jsdom lays nothing out: the frame and the stage get fixed rectangles.
const FRAME = { left: 208, top: 100, width: 864, height: 576 };
function layout() {
  const rect = (r: { left: number; top: number; width: number; height: number }) => () => ({ ...r, x: r.left, y: r.top, right: r.left + r.width, bottom: r.top + r.height, toJSON: () => r }) as DOMRect;
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    if (this.classList.contains('viewer-frame')) return rect(FRAME)();
    if (this.classList.contains('viewer-stage')) return rect({ left: 0, top: 48, width: 1280, height: 650 })();
    return rect({ left: 0, top: 0, width: 0, height: 0 })();
  });
  for (const [prop, value] of [
    ['clientWidth', 1280],
    ['clientHeight', 800],
  ] as const) {
    vi.spyOn(HTMLElement.prototype, prop, 'get').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('viewer') ? value : 0;
    });
  }
}

function props(p: Photo, extra: Partial<Props> = {}): Props {
  return {
    photo: p,
    decision: undefined,
    index: 0,
    count: 2,
    nav: [p],
    decisions: new Map(),
    stars: undefined,
    from: null,
    active: true,
    onClose: vi.fn(),
    onStep: vi.fn(),
    onDecide: vi.fn(),
    onRate: vi.fn(),
    onRotate: vi.fn(),
    onJump: vi.fn(),
    keyAction: (e) => (e.key === 'p' ? 'keep' : e.key === 'm' ? 'motion' : null),
    keyLabels: { keep: 'P', review: 'R', reject: 'X', motion: 'M' },
    info: null,
    ...extra,
  };
}

const key = (k: string, extra: KeyboardEventInit = {}) => act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, ...extra })));
// In steps, so React runs the effects of each timer's state change before the next timer.
async function wait(ms: number) {
  for (let t = 0; t < ms; t += 10) await act(() => vi.advanceTimersByTimeAsync(Math.min(10, ms - t)));
}
const mounted: { unmount: () => void }[] = [];
async function show(p: Props) {
  const view = await render(createElement(PhotoViewer, p));
  mounted.push(view);
  return view;
}

beforeEach(() => {
  backend.reset();
  resetOverlayForTests();
  resetPreviewsForTests();
  vi.useFakeTimers();
  globalThis.ResizeObserver ??= class {
    observe() {}
    disconnect() {}
    unobserve() {}
  } as unknown as typeof ResizeObserver;
  layout();
  backend
    .on('large_preview', ({ path }) => `/l${String(path)}.l.jpg`)
    .on('photo_detail', ({ path }) => `/d${String(path)}.jpg`)
    .on('hdr_overlay_supported', () => true)
    .on('hdr_overlay_show', () => true)
    .on('hdr_overlay_move', () => null)
    .on('hdr_overlay_hide', () => null)
    .on('hdr_overlay_detail', () => null)
    .on('hdr_overlay_detail_hide', () => null)
    .on('motion_clip', () => '/m/clip.mp4');
});
afterEach(() => {
  for (const v of mounted.splice(0)) v.unmount();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('PhotoViewer', () => {
  it('draws a 24-megapixel JPEG itself and asks a detail crop at scale 4', async () => {
    const view = await show(props(photo('a.jpg')));
    await wait(2000);
    expect(backend.count('hdr_overlay_supported')).toBe(0);
    expect(view.el.querySelector('[data-testid=viewer]')!.getAttribute('data-overlay')).toBe('off');
    for (let i = 0; i < 4; i++) await key('+');
    await wait(400);
    const asked = backend.calls.filter((c) => c.cmd === 'photo_detail');
    expect(asked).toHaveLength(1);
    expect(asked[0]!.args.outW as number).toBeGreaterThanOrEqual(800);
    const crop = view.el.querySelector('[data-testid=viewer-detail]') as HTMLImageElement;
    expect(crop.getAttribute('src')).toBe('/asset/d/s/a.jpg.jpg');
    // Back at scale 1 the crop is not needed.
    await key('0');
    await wait(400);
    expect(view.el.querySelector('[data-testid=viewer-detail]')).toBeNull();
  });

  it('lays the overlay over a HEIC photo, moves it with the view and adopts only its latest answer', async () => {
    const view = await show(props(photo('b.heic', { width: 4000, height: 3000 })));
    await wait(1500);
    const opened = backend.calls.find((c) => c.cmd === 'hdr_overlay_show')!;
    expect(opened.args).toMatchObject({ path: '/s/b.heic', requireHdr: true, view: { box: { x: 208, y: 100, w: 864, h: 576 }, scale: 1 } });
    const root = view.el.querySelector('[data-testid=viewer]')!;
    expect(root.getAttribute('data-overlay')).toBe('on');
    expect(view.el.querySelector('[data-testid=viewer-zoom-layer]')!.className).toContain('native');
    await key('+');
    await wait(20);
    const move = backend.calls.filter((c) => c.cmd === 'hdr_overlay_move').at(-1)!;
    const seq = (move.args.view as { seq: number; scale: number }).seq;
    expect((move.args.view as { scale: number }).scale).toBeCloseTo(1.4);
    // An answer to an older change is ignored; the one to the latest is taken as it is.
    act(() => backend.emit('hdr-view', { scale: 2, x: 0, y: 0, ack: seq - 1, press: false }));
    await wait(20);
    expect(view.el.querySelector('[data-testid=viewer-zoom]')!.textContent).toBe('140%');
    act(() => backend.emit('hdr-view', { scale: 2.5, x: 0, y: 0, ack: seq, press: false }));
    await wait(20);
    expect(view.el.querySelector('[data-testid=viewer-zoom]')!.textContent).toBe('250%');
    mounted.splice(0).forEach((v) => v.unmount());
    expect(backend.calls.at(-1)).toEqual({ cmd: 'hdr_overlay_hide', args: { release: true } });
  });

  it('draws a rotated HEIC itself and a 100-megapixel JPEG through the overlay without requiring HDR', async () => {
    await show(props(photo('c.heic', { rotation: 90 })));
    await wait(1500);
    expect(backend.count('hdr_overlay_show')).toBe(0);
    mounted.splice(0).forEach((v) => v.unmount());
    await show(props(photo('d.jpg', { width: 12000, height: 8400 })));
    await wait(1500);
    expect(backend.calls.find((c) => c.cmd === 'hdr_overlay_show')!.args).toMatchObject({ requireHdr: false });
  });

  it('plays a live photo muted after 600 ms, and with sound from the menu', async () => {
    const view = await show(props(photo('e.jpg', { motion: true })));
    await wait(599);
    expect(backend.count('motion_clip')).toBe(0);
    await wait(10);
    const clip = view.el.querySelector('[data-testid=viewer-clip]') as HTMLVideoElement;
    expect(clip.muted).toBe(true);
    await act(async () => (view.el.querySelector('[data-testid=live-pill]') as HTMLElement).click());
    const items = [...view.el.querySelectorAll('[data-testid=live-menu] button')].map((b) => b.textContent);
    expect(items).toEqual(['Stop', 'Replay', 'Turn Live off']);
    await act(async () => (view.el.querySelectorAll('[data-testid=live-menu] button')[1] as HTMLElement).click());
    await wait(10);
    expect((view.el.querySelector('[data-testid=viewer-clip]') as HTMLVideoElement).muted).toBe(false);
  });

  it('answers its keys: marks through the key map, stars toggling, arrows within the ends, Escape closing the help first', async () => {
    const p = props(photo('f.jpg'), { stars: 3, index: 0, count: 2 });
    const view = await show(p);
    await key('p');
    expect(p.onDecide).toHaveBeenCalledWith('keep');
    await key('3');
    await key('4');
    expect(vi.mocked(p.onRate).mock.calls).toEqual([[null], [4]]);
    await key('ArrowLeft');
    await key('ArrowRight');
    expect(vi.mocked(p.onStep).mock.calls).toEqual([[1]]);
    await key(']', { ctrlKey: true });
    expect(p.onRotate).toHaveBeenCalledWith(1);
    await key('?');
    expect(view.el.querySelector('[data-testid=viewer-hint]')!.textContent).toContain('P / R / X to mark');
    await key('Escape');
    expect(view.el.querySelector('[data-testid=viewer-hint]')).toBeNull();
    expect(p.onClose).not.toHaveBeenCalled();
    await key('Escape');
    expect(p.onClose).toHaveBeenCalled();
  });
});
