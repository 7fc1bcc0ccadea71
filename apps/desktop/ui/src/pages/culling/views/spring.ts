// Springs as CSS easing: a damped spring (mass 1) sampled into a linear() curve and the time
// it needs to settle. The page's style sheets read them as custom properties, so the "calm"
// effects setting can switch every one of them off in one rule.

export interface SpringCurve {
  easing: string;
  seconds: number;
}

const STEP = 1 / 240;
const SETTLE = 0.001;
const MAX_SECONDS = 3;

// The spring starts at rest one unit away from its target; progress 0 at the start, 1 at
// the target. An under-damped spring overshoots, so progress can pass 1 on the way.
export function springCurve(stiffness: number, damping: number): SpringCurve {
  let x = 1;
  let v = 0;
  const samples = [0];
  let t = 0;
  while (t < MAX_SECONDS) {
    // Semi-implicit Euler: stable for these stiffnesses at 240 steps a second.
    v += (-stiffness * x - damping * v) * STEP;
    x += v * STEP;
    t += STEP;
    samples.push(1 - x);
    if (Math.abs(x) < SETTLE && Math.abs(v) < SETTLE * 10) break;
  }
  samples[samples.length - 1] = 1;
  // About 40 points are enough for a smooth curve and keep the property short.
  const every = Math.max(1, Math.floor(samples.length / 40));
  const points: string[] = [];
  for (let i = 0; i < samples.length; i += every) points.push(round(samples[i]!));
  if ((samples.length - 1) % every !== 0) points.push('1');
  return { easing: `linear(${points.join(', ')})`, seconds: Math.round(t * 1000) / 1000 };
}

const round = (n: number) => String(Math.round(n * 10000) / 10000);

// The springs that carry meaning: a tile gliding to its new place, the selection frame
// gliding between tiles.
export const SPRINGS = {
  tile: springCurve(420, 40),
  frame: springCurve(380, 36),
} as const;

let installed = false;

export function installSprings(root: HTMLElement = document.documentElement): void {
  if (installed) return;
  installed = true;
  for (const [name, s] of Object.entries(SPRINGS)) {
    root.style.setProperty(`--spring-${name}`, s.easing);
    root.style.setProperty(`--spring-${name}-dur`, `${s.seconds}s`);
  }
}

// For animations run from script (the judged flights, the compare view's zoom glide).
export function calm(): boolean {
  return document.documentElement.getAttribute('data-effects') === 'calm';
}
