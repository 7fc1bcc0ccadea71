import { afterEach, describe, expect, it, vi } from 'vitest';
import { flightPath, flyJudged } from './flights';

describe('judged flights', () => {
  afterEach(() => {
    document.body.innerHTML = '';
    document.documentElement.removeAttribute('data-effects');
  });

  it('curve through the point 28 px above the midpoint', () => {
    const points = flightPath(0, 100, 200, 300, 16);
    expect(points[0]).toEqual([0, 100]);
    expect(points[16]).toEqual([200, 300]);
    expect(points[8]![0]).toBeCloseTo(100);
    expect(points[8]![1]).toBeCloseTo(200 - 28);
  });

  const rect = (left: number, top: number, w: number, h: number) => ({ left, top, right: left + w, bottom: top + h, width: w, height: h, x: left, y: top, toJSON: () => ({}) }) as DOMRect;

  it('flies only for visible keep and review tiles whose counter exists, at most 10 at once', () => {
    const scroller = document.createElement('div');
    vi.spyOn(scroller, 'getBoundingClientRect').mockReturnValue(rect(0, 0, 1000, 800));
    document.body.append(scroller);
    for (const s of ['keep', 'review']) {
      const row = document.createElement('button');
      row.id = `fp-${s}`;
      row.innerHTML = `<span data-testid="fp-count-${s}"></span>`;
      document.body.append(row);
    }
    const tiles = Array.from({ length: 14 }, (_, i) => {
      const t = document.createElement('div');
      t.id = `t-/p/${i}.jpg`;
      vi.spyOn(t, 'getBoundingClientRect').mockReturnValue(rect(10, i === 13 ? 900 : 10 + i * 50, 100, 60));
      document.body.append(t);
      return t;
    });
    const animate = vi.fn(() => ({ onfinish: null, oncancel: null }));
    (HTMLElement.prototype as unknown as { animate: unknown }).animate = animate;
    (document.body as unknown as { animate: unknown }).animate = animate;
    expect(tiles).toHaveLength(14);
    // A reject, an unknown tile and one below the viewport fly nowhere.
    const batch = [
      { path: '/p/0.jpg', state: 'reject' as const },
      { path: '/p/nope.jpg', state: 'keep' as const },
      { path: '/p/13.jpg', state: 'keep' as const },
      ...Array.from({ length: 12 }, (_, i) => ({ path: `/p/${i + 1}.jpg`, state: i % 2 ? ('review' as const) : ('keep' as const) })),
    ];
    expect(flyJudged(batch, scroller)).toBe(10);
    expect(document.querySelectorAll('.judged-flight')).toHaveLength(10);
    document.documentElement.setAttribute('data-effects', 'calm');
    expect(flyJudged(batch, scroller)).toBe(0);
  });
});
