// The native HDR overlay laid over the viewer's picture: asking whether the screen supports it,
// waiting for the opening frame to settle, showing it, keeping it in step with the page's view,
// and adopting the view changes it reports only when they answer the page's latest change.
import type { Rect, View } from './viewMath';

export interface OverlayView {
  box: { x: number; y: number; w: number; h: number };
  clip: { x: number; y: number; w: number; h: number };
  scale: number;
  x: number;
  y: number;
  seq: number;
  nav: { w: number; h: number };
  glide: boolean;
}

export interface OverlayBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

export interface OverlayHooks {
  // The frame at scale 1 in window coordinates, or null while it is not laid out.
  measure(): Rect | null;
  view(): Omit<OverlayView, 'seq'>;
  shown(on: boolean): void;
  adopt(view: View): void;
  press(): void;
}

export const OVERLAY_DELAY_MS = 350;
export const SETTLE_STEP_MS = 70;
export const SETTLE_TRIES = 14;
const SETTLE_PX = 0.6;

let supported: Promise<boolean> | null = null;

// Asked once per page load; a failure counts as no.
export function overlaySupported(bridge: OverlayBridge): Promise<boolean> {
  supported ??= bridge.invoke('hdr_overlay_supported', {}).then(
    (v) => v === true,
    () => false,
  );
  return supported;
}

export function resetOverlayForTests(): void {
  supported = null;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

const moved = (a: Rect, b: Rect) =>
  Math.abs(a.left - b.left) >= SETTLE_PX || Math.abs(a.top - b.top) >= SETTLE_PX || Math.abs(a.width - b.width) >= SETTLE_PX || Math.abs(a.height - b.height) >= SETTLE_PX;

export const rectBox = (r: Rect) => ({ x: r.left, y: r.top, w: r.width, h: r.height });

export class OverlaySession {
  seq = 0;
  isShown = false;
  private token = 0;
  private unlisten: (() => void) | null = null;

  constructor(
    private readonly bridge: OverlayBridge,
    private readonly hooks: OverlayHooks,
  ) {}

  // A page view change: the overlay's reports older than this one are ignored from now on.
  bump(): number {
    this.seq += 1;
    return this.seq;
  }

  private current(token: number): boolean {
    return token === this.token;
  }

  private payload(): OverlayView {
    return { ...this.hooks.view(), seq: this.seq };
  }

  // Runs the opening sequence for a photo that needs the overlay; a later start or stop ends it.
  async start(path: string, requireHdr: boolean): Promise<void> {
    this.stop();
    const token = ++this.token;
    await sleep(OVERLAY_DELAY_MS);
    if (!this.current(token)) return;
    if (!(await overlaySupported(this.bridge)) || !this.current(token)) return;
    let last = this.hooks.measure();
    for (let i = 0; i < SETTLE_TRIES; i++) {
      await sleep(SETTLE_STEP_MS);
      if (!this.current(token)) return;
      const now = this.hooks.measure();
      const settled = last && now && !moved(last, now);
      last = now;
      if (settled) break;
    }
    if (!this.current(token)) return;
    this.unlisten ??= await this.bridge.listen('hdr-view', (p) => this.onReport(p));
    const ok = await this.bridge.invoke('hdr_overlay_show', { path, requireHdr, view: this.payload() }).then(
      (v) => v === true,
      () => false,
    );
    if (!ok) return;
    if (!this.current(token)) {
      this.bridge.invoke('hdr_overlay_hide', {}).catch(() => {});
      return;
    }
    this.isShown = true;
    this.hooks.shown(true);
  }

  move(): void {
    if (this.isShown) this.bridge.invoke('hdr_overlay_move', { view: this.payload() }).catch(() => {});
  }

  // The photo changed or stopped being a candidate.
  stop(): void {
    this.token += 1;
    if (!this.isShown) return;
    this.isShown = false;
    this.hooks.shown(false);
    this.bridge.invoke('hdr_overlay_hide', {}).catch(() => {});
  }

  // The viewer closes: the overlay also lets go of its window resources.
  release(): void {
    this.token += 1;
    const was = this.isShown;
    this.isShown = false;
    if (was) this.hooks.shown(false);
    this.unlisten?.();
    this.unlisten = null;
    this.bridge.invoke('hdr_overlay_hide', { release: true }).catch(() => {});
  }

  detail(path: string, region: { x: number; y: number; w: number; h: number }, outW: number): Promise<unknown> {
    return this.bridge.invoke('hdr_overlay_detail', { path, region, outW });
  }

  detailHide(): void {
    this.bridge.invoke('hdr_overlay_detail_hide', {}).catch(() => {});
  }

  onReport(p: unknown): void {
    if (!this.isShown || typeof p !== 'object' || p === null) return;
    const r = p as { scale?: unknown; x?: unknown; y?: unknown; ack?: unknown; press?: unknown };
    if (r.press === true) this.hooks.press();
    if (r.ack !== this.seq) return;
    if (typeof r.scale === 'number' && typeof r.x === 'number' && typeof r.y === 'number') this.hooks.adopt({ scale: r.scale, x: r.x, y: r.y });
  }
}
