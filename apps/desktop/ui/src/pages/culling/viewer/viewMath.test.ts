import { describe, expect, it } from 'vitest';
import { centreOn, clampView, frameSize, navigatorBox, navigatorSize, needsOverlay, overlayCandidate, planDetail, visibleArea, zoomAbout, detailPossible, type DetailInput } from './viewMath';

describe('zoom and pan', () => {
  it('keeps the pan inside the picture and resets it at scale 1', () => {
    expect(clampView({ scale: 2, x: 500, y: -500 }, 400, 300)).toEqual({ scale: 2, x: 200, y: -150 });
    expect(clampView({ scale: 0.5, x: 30, y: 30 }, 400, 300)).toEqual({ scale: 1, x: 0, y: 0 });
    expect(clampView({ scale: 40, x: 0, y: 0 }, 400, 300).scale).toBe(10);
  });

  it('keeps the point under the pointer in place while zooming', () => {
    const v = zoomAbout({ scale: 1, x: 0, y: 0 }, 2, { x: 100, y: 50 }, 400, 300);
    expect(v).toEqual({ scale: 2, x: -100, y: -50 });
    // The point at 100 from the centre is drawn at x + 100 × s = -100 + 200 = 100: unmoved.
    const back = zoomAbout(v, 1, { x: 100, y: 50 }, 400, 300);
    expect(back).toEqual({ scale: 1, x: 0, y: 0 });
    expect(zoomAbout({ scale: 2, x: 0, y: 0 }, 50, null, 400, 300).scale).toBe(10);
  });

  it('sizes the frame by the room left beside and above the picture', () => {
    expect(frameSize(1280, 800, 1.5)).toEqual({ width: 864, height: 576 });
    expect(frameSize(600, 800, 1.5).width).toBe(456);
  });
});

describe('navigator', () => {
  it.each([
    [3000, 2000, { w: 150, h: 100 }],
    [2000, 3000, { w: 73, h: 110 }],
    [100, 1000, { w: 22, h: 110 }],
  ])('is sized from the photo %ix%i', (w, h, size) => expect(navigatorSize(w, h)).toEqual(size));

  it('marks the visible part and centres the view on a pressed point', () => {
    expect(navigatorBox({ scale: 1, x: 0, y: 0 }, 400, 300)).toEqual({ x0: 0, x1: 1, y0: 0, y1: 1 });
    const b = navigatorBox({ scale: 2, x: 200, y: 0 }, 400, 300);
    expect(b).toEqual({ x0: 0, x1: 0.5, y0: 0.25, y1: 0.75 });
    expect(centreOn(0.25, 0.5, { scale: 2, x: 0, y: 0 }, 400, 300)).toEqual({ scale: 2, x: 200, y: -0 });
  });
});

describe('native overlay', () => {
  it.each([
    [{ path: '/a/p.jpg', width: 6000, height: 4000 }, false],
    [{ path: '/a/p.jpg', width: 6000, height: 4000, hdr: true }, true],
    [{ path: '/a/p.HEIC', width: 4000, height: 3000 }, true],
    [{ path: '/a/p.jpeg', width: 12000, height: 8400 }, true],
  ])('%o needs the overlay: %s', (p, want) => expect(needsOverlay(p)).toBe(want));

  it('is not used for a rotated photo, a playing clip or a closing viewer', () => {
    const heic = { path: '/a/p.heic', width: 4000, height: 3000 };
    expect(overlayCandidate(heic, false, false)).toBe(true);
    expect(overlayCandidate({ ...heic, rotation: 90 }, false, false)).toBe(false);
    expect(overlayCandidate(heic, true, false)).toBe(false);
    expect(overlayCandidate(heic, false, true)).toBe(false);
  });

  it('clips the visible area to the stage less the arrows and the Live menu', () => {
    const frame = { left: 100, top: 80, width: 1080, height: 600 };
    const stage = { left: 0, top: 48, width: 1280, height: 700 };
    expect(visibleArea(frame, stage, false)).toEqual({ left: 100, top: 80, width: 1080, height: 600 });
    expect(visibleArea({ ...frame, left: 0, width: 1280 }, stage, true)).toEqual({ left: 72, top: 198, width: 1136, height: 482 });
  });
});

describe('detail crops', () => {
  const frame = { left: 208, top: 100, width: 864, height: 576 };
  const base: DetailInput = {
    photo: { width: 6000, height: 4000 },
    overlay: false,
    frame,
    clip: frame,
    view: { scale: 4, x: 0, y: 0 },
    dpr: 1,
    last: null,
  };

  it('asks a 24-megapixel JPEG at scale 4 for the middle with a margin and outW of at least 800', () => {
    const plan = planDetail(base);
    expect(plan.kind).toBe('ask');
    if (plan.kind !== 'ask') return;
    // Visible: the middle quarter (0.375..0.625), grown by 30 % of its size on each side.
    expect(plan.region.x).toBeCloseTo(0.3);
    expect(plan.region.w).toBeCloseTo(0.4);
    expect(plan.region.h).toBeCloseTo(0.4);
    expect(plan.outW).toBe(Math.max(800, Math.min(2400, Math.round(0.4 * 864 * 4 * 1.1))));
  });

  it('keeps a crop that still covers the view at a similar scale, and asks again when zoomed further', () => {
    const first = planDetail(base);
    if (first.kind !== 'ask') throw new Error('expected a request');
    expect(planDetail({ ...base, view: { scale: 4.3, x: 40, y: 0 }, last: first.asked }).kind).toBe('keep');
    expect(planDetail({ ...base, view: { scale: 6, x: 0, y: 0 }, last: first.asked }).kind).toBe('ask');
    expect(planDetail({ ...base, view: { scale: 4, x: 1200, y: 0 }, last: first.asked }).kind).toBe('ask');
  });

  it('removes the crop while the frame is small on screen, and skips photos near the base size', () => {
    expect(planDetail({ ...base, view: { scale: 1, x: 0, y: 0 } }).kind).toBe('remove');
    expect(detailPossible({ width: 2600, height: 1700 }, false, false)).toBe(false);
    expect(detailPossible({ width: 6000, height: 4000 }, false, true)).toBe(false);
  });

  it('uses the overlay base of 2048 for a 100-megapixel photo', () => {
    const huge = { width: 12000, height: 8400 };
    expect(detailPossible(huge, true, false)).toBe(true);
    // 0.9 × 2048 = 1843 device pixels: 864 × 2 = 1728 is not enough, × 2.2 = 1901 is.
    expect(planDetail({ ...base, photo: huge, overlay: true, view: { scale: 2, x: 0, y: 0 } }).kind).toBe('remove');
    expect(planDetail({ ...base, photo: huge, overlay: true, view: { scale: 2.2, x: 0, y: 0 } }).kind).toBe('ask');
  });
});
