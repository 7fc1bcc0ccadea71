import { describe, expect, it } from 'vitest';
import { etaText, readySize } from './readyText';

describe('ready screen numbers', () => {
  it.each([
    [47, 'cull.etaSeconds', 45],
    [89, 'cull.etaSeconds', 90],
    [1, 'cull.etaSeconds', 5],
    [600, 'cull.etaMinutes', 10],
    [5400, 'cull.etaHours', 1.5],
  ])('%d s reads %s with %d', (s, key, n) => expect(etaText(s)).toEqual({ key, n }));

  it.each([
    [850_000_000, '850 MB'],
    [1_234_000_000, '1.2 GB'],
    [300_000, '1 MB'],
  ])('%d bytes read %s', (b, text) => expect(readySize('en', b)).toBe(text));
});
