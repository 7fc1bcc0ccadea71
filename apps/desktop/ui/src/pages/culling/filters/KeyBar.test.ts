import { describe, expect, it } from 'vitest';
import { keyBarPairs } from './KeyBar';

const keys = { keep: 'P', review: 'R', reject: 'X', motion: 'M' };
const keysOf = (layout: Parameters<typeof keyBarPairs>[0]) => keyBarPairs(layout, keys, 'Space').map(([k]) => k);

describe('key bar', () => {
  it.each([
    ['justified', ['P', 'R', 'X', '1–5', 'Space', '⌘Z', '?']],
    ['single', ['P', 'R', 'X', '1–5', '← →', 'Space', '⌘Z', '?']],
    ['compare', ['', 'P', 'X', '↑↓', '← →', '⌘Z', '?']],
  ] as const)('%s', (layout, want) => {
    expect(keysOf(layout)).toEqual(want);
  });
});
