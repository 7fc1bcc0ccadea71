// The viewer's geometry: the picture frame's size, zoom and pan with their limits, the
// navigator, which photos the native overlay draws, and where a sharp detail crop is needed.

export interface View {
  scale: number;
  x: number;
  y: number;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Region {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

export const MIN_SCALE = 1;
export const MAX_SCALE = 10;
export const ZOOM_STEP = 1.4;
export const WHEEL_RATE = 0.0022;
// Free room beside the frame, where the arrows sit, and above and below it (bar, strip, footer).
export const SIDE_ROOM = 72;
export const CHROME_HEIGHT = 224;
// The top band the Live menu covers while it is open.
export const LIVE_MENU_BAND = 150;
export const BIG_PIXELS = 60_000_000;
export const NATIVE_EXTENSIONS = ['jpg', 'jpeg', 'jpe', 'png', 'webp', 'gif', 'bmp'];

export const AT_REST: View = { scale: 1, x: 0, y: 0 };

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function frameSize(stageWidth: number, stageHeight: number, ratio: number): { width: number; height: number } {
  const r = ratio > 0 && Number.isFinite(ratio) ? ratio : 1.5;
  const width = Math.max(1, Math.min(stageWidth - 2 * SIDE_ROOM, (stageHeight - CHROME_HEIGHT) * r));
  return { width, height: width / r };
}

// The pan may not move the picture's edge inside the frame.
export function clampView(v: View, frameW: number, frameH: number): View {
  const scale = clamp(v.scale, MIN_SCALE, MAX_SCALE);
  if (scale <= 1) return { scale, x: 0, y: 0 };
  const mx = ((scale - 1) * frameW) / 2;
  const my = ((scale - 1) * frameH) / 2;
  return { scale, x: clamp(v.x, -mx, mx), y: clamp(v.y, -my, my) };
}

// Zooms to `scale` keeping the point (from the frame's centre) where it is on screen.
export function zoomAbout(v: View, scale: number, point: { x: number; y: number } | null, frameW: number, frameH: number): View {
  const s = clamp(scale, MIN_SCALE, MAX_SCALE);
  const cx = point?.x ?? 0;
  const cy = point?.y ?? 0;
  const k = s / v.scale;
  return clampView({ scale: s, x: cx - k * (cx - v.x), y: cy - k * (cy - v.y) }, frameW, frameH);
}

export const zoomText = (scale: number) => `${Math.round(scale * 100)}%`;

export function navigatorSize(width: number, height: number): { w: number; h: number } {
  const q = Math.max(0.2, width / Math.max(1, height));
  const side = Math.min(150, 110 * q);
  return { w: Math.round(side), h: Math.round(side / q) };
}

// The visible part of the picture as fractions of the frame.
export function navigatorBox(v: View, frameW: number, frameH: number): Region {
  const W = frameW * v.scale;
  const H = frameH * v.scale;
  return {
    x0: Math.max(0, 0.5 + (-frameW / 2 - v.x) / W),
    x1: Math.min(1, 0.5 + (frameW / 2 - v.x) / W),
    y0: Math.max(0, 0.5 + (-frameH / 2 - v.y) / H),
    y1: Math.min(1, 0.5 + (frameH / 2 - v.y) / H),
  };
}

// The pan that centres the view on a point given as fractions of the picture.
export function centreOn(fx: number, fy: number, v: View, frameW: number, frameH: number): View {
  return clampView({ scale: v.scale, x: -(fx - 0.5) * frameW * v.scale, y: -(fy - 0.5) * frameH * v.scale }, frameW, frameH);
}

export function extensionOf(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export interface OverlayFacts {
  path: string;
  width: number;
  height: number;
  hdr?: unknown;
  rotation?: unknown;
}

export const isHuge = (p: { width: number; height: number }) => p.width * p.height >= BIG_PIXELS;

export function needsOverlay(p: OverlayFacts): boolean {
  return p.hdr === true || !NATIVE_EXTENSIONS.includes(extensionOf(p.path)) || isHuge(p);
}

// The overlay cannot show a rotation the user set, nor sit under a playing clip.
export function overlayCandidate(p: OverlayFacts, playing: boolean, closing: boolean): boolean {
  const rotated = typeof p.rotation === 'number' && p.rotation % 360 !== 0;
  return needsOverlay(p) && !playing && !rotated && !closing;
}

// The long side a detail crop must beat to be worth asking for.
export function detailBase(p: { width: number; height: number }, overlay: boolean): number {
  if (!overlay) return 2560;
  return isHuge(p) ? 2048 : Math.min(Math.max(p.width, p.height), 4096);
}

export function detailPossible(p: { width: number; height: number }, overlay: boolean, playing: boolean): boolean {
  return !playing && Math.max(p.width, p.height) > 1.05 * detailBase(p, overlay);
}

export interface DetailAsked extends Region {
  scale: number;
}

export interface DetailInput {
  photo: { width: number; height: number };
  overlay: boolean;
  // The frame at scale 1 and the visible area, both in window coordinates.
  frame: Rect;
  clip: Rect;
  view: View;
  dpr: number;
  last: DetailAsked | null;
}

export type DetailPlan =
  | { kind: 'remove' }
  | { kind: 'none' }
  | { kind: 'keep' }
  | { kind: 'ask'; region: { x: number; y: number; w: number; h: number }; outW: number; asked: DetailAsked };

export function intersect(a: Rect, b: Rect): Rect | null {
  const left = Math.max(a.left, b.left);
  const top = Math.max(a.top, b.top);
  const right = Math.min(a.left + a.width, b.left + b.width);
  const bottom = Math.min(a.top + a.height, b.top + b.height);
  return right > left && bottom > top ? { left, top, width: right - left, height: bottom - top } : null;
}

// The frame as scaled and panned, in window coordinates.
export function shownFrame(frame: Rect, v: View): Rect {
  const width = frame.width * v.scale;
  const height = frame.height * v.scale;
  return { left: frame.left + frame.width / 2 + v.x - width / 2, top: frame.top + frame.height / 2 + v.y - height / 2, width, height };
}

const TOLERANCE = 0.001;
const MARGIN = 0.3;

export function planDetail(d: DetailInput): DetailPlan {
  const n = detailBase(d.photo, d.overlay);
  const shown = shownFrame(d.frame, d.view);
  if (Math.max(shown.width, shown.height) * d.dpr <= 0.9 * n) return { kind: 'remove' };
  const seen = intersect(shown, d.clip);
  if (!seen) return { kind: 'none' };
  const vis: Region = {
    x0: clamp((seen.left - shown.left) / shown.width, 0, 1),
    y0: clamp((seen.top - shown.top) / shown.height, 0, 1),
    x1: clamp((seen.left + seen.width - shown.left) / shown.width, 0, 1),
    y1: clamp((seen.top + seen.height - shown.top) / shown.height, 0, 1),
  };
  const last = d.last;
  if (
    last &&
    last.x0 <= vis.x0 + TOLERANCE &&
    last.y0 <= vis.y0 + TOLERANCE &&
    last.x1 >= vis.x1 - TOLERANCE &&
    last.y1 >= vis.y1 - TOLERANCE &&
    Math.abs(d.view.scale - last.scale) <= 0.2 * d.view.scale
  ) {
    return { kind: 'keep' };
  }
  const mw = (vis.x1 - vis.x0) * MARGIN;
  const mh = (vis.y1 - vis.y0) * MARGIN;
  const x0 = clamp(vis.x0 - mw, 0, 1);
  const y0 = clamp(vis.y0 - mh, 0, 1);
  const x1 = clamp(vis.x1 + mw, 0, 1);
  const y1 = clamp(vis.y1 + mh, 0, 1);
  const w = x1 - x0;
  const h = y1 - y0;
  const outW = Math.max(800, Math.min(Math.round(w * d.photo.width), Math.round(w * shown.width * d.dpr * 1.1)));
  return { kind: 'ask', region: { x: x0, y: y0, w, h }, outW, asked: { x0, y0, x1, y1, scale: d.view.scale } };
}

// The visible area the overlay may draw into: the frame within the stage, less the arrows'
// bands and, while the Live menu is open, its band at the top.
export function visibleArea(frame: Rect, stage: Rect, liveMenuOpen: boolean): Rect {
  const top = stage.top + (liveMenuOpen ? LIVE_MENU_BAND : 0);
  const room: Rect = { left: stage.left + SIDE_ROOM, top, width: Math.max(0, stage.width - 2 * SIDE_ROOM), height: Math.max(0, stage.top + stage.height - top) };
  return intersect(frame, room) ?? { left: frame.left, top: frame.top, width: 0, height: 0 };
}
