import { describe, expect, it } from 'vitest';
import { springCurve } from './spring';

describe('spring curves', () => {
  it('start at 0, end at 1 and settle in a plausible time', () => {
    for (const [k, c] of [[420, 40], [380, 36], [120, 8]] as const) {
      const { easing, seconds } = springCurve(k, c);
      const points = easing.slice('linear('.length, -1).split(', ').map(Number);
      expect(points[0]).toBe(0);
      expect(points.at(-1)).toBe(1);
      expect(points.every(Number.isFinite)).toBe(true);
      expect(seconds).toBeGreaterThan(0.1);
      expect(seconds).toBeLessThan(3);
    }
  });

  it('overshoots only when under-damped', () => {
    const max = (k: number, c: number) => Math.max(...springCurve(k, c).easing.slice(7, -1).split(', ').map(Number));
    expect(max(120, 8)).toBeGreaterThan(1.2);
    expect(max(400, 80)).toBeLessThanOrEqual(1);
  });
});
