import { describe, expect, it } from 'vitest';
import { keyBarPairs } from './KeyBar';

const keys = { keep: 'P', review: 'R', reject: 'X', motion: 'M' };
const keysOf = (layout: Parameters<typeof keyBarPairs>[0]) => keyBarPairs(layout, keys, 'Space').map(([k]) => k);

describe('key bar', () => {
  it.each([
    ['justified', ['P', 'R', 'X', '1–5', 'Space', 'Ctrl+Z', '?']],
    ['single', ['P', 'R', 'X', '1–5', '← →', 'Space', 'Ctrl+Z', '?']],
    ['compare', ['', 'P', 'X', '↑↓', '← →', 'Ctrl+Z', '?']],
  ] as const)('%s', (layout, want) => {
    expect(keysOf(layout)).toEqual(want);
  });
});
