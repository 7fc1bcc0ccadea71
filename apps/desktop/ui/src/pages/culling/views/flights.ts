// The judged flights during an analysis: for each photo the analysis has just judged keep
// or review, a small star flies from its tile to that state's counter in the filter panel,
// so the user sees where the photo went without looking away from the wall.
import { calm } from './spring';

export interface Judged {
  path: string;
  state: 'keep' | 'review' | 'reject';
}

const DURATION = 760;
const STAGGER = 60;
const MAX_IN_FLIGHT = 10;
const RISE = 28;
let inFlight = 0;

// The counter a star lands on: the filter panel marks each status row's counter.
const counterOf = (state: string) => document.querySelector<HTMLElement>(`[data-testid="fp-count-${state}"]`);

// Points along the quadratic curve from a to b through the control point 28 px above the
// midpoint.
export function flightPath(ax: number, ay: number, bx: number, by: number, steps = 16): [number, number][] {
  const cx = (ax + bx) / 2;
  const cy = (ay + by) / 2 - RISE;
  // A quadratic through (mid.x, mid.y − 28) at t = 0.5 has its control point twice as far.
  const qx = 2 * cx - (ax + bx) / 2;
  const qy = 2 * cy - (ay + by) / 2;
  const out: [number, number][] = [];
  for (let i = 0; i <= steps; i++) {
    const t = i / steps;
    const u = 1 - t;
    out.push([u * u * ax + 2 * u * t * qx + t * t * bx, u * u * ay + 2 * u * t * qy + t * t * by]);
  }
  return out;
}

const STAR =
  '<svg viewBox="0 0 24 24" width="14" height="14"><path d="M12 2.6l2.9 6 6.5.8-4.8 4.5 1.2 6.5L12 17.3l-5.8 3.1 1.2-6.5L2.6 9.4l6.5-.8z" fill="FILL" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round"/></svg>';

export function flyJudged(batch: readonly Judged[], scroller: HTMLElement | null): number {
  if (calm() || !scroller || typeof document.body.animate !== 'function') return 0;
  const view = scroller.getBoundingClientRect();
  let launched = 0;
  for (const { path, state } of batch) {
    if (state === 'reject') continue;
    if (inFlight >= MAX_IN_FLIGHT) break;
    const tile = document.getElementById(`t-${path}`);
    const counter = counterOf(state);
    if (!tile || !counter) continue;
    const r = tile.getBoundingClientRect();
    if (r.bottom <= view.top || r.top >= view.bottom || r.right <= view.left || r.left >= view.right) continue;
    const c = counter.getBoundingClientRect();
    const points = flightPath(r.right - 18, r.top + 18, c.left - 8, c.top + c.height / 2);
    const star = document.createElement('div');
    star.className = 'judged-flight';
    star.innerHTML = STAR.replace('FILL', state === 'keep' ? 'currentColor' : 'none');
    document.body.appendChild(star);
    inFlight++;
    const anim = star.animate(
      points.map(([x, y], i) => ({ transform: `translate(${x}px, ${y}px) scale(${1 - (0.3 * i) / points.length})`, opacity: i === points.length - 1 ? 0.2 : 1 })),
      { duration: DURATION, delay: launched * STAGGER, easing: 'cubic-bezier(0.5, 0, 0.3, 1)', fill: 'backwards' },
    );
    const done = () => {
      star.remove();
      inFlight--;
    };
    anim.onfinish = done;
    anim.oncancel = done;
    launched++;
  }
  return launched;
}
