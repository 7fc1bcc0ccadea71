import { describe, expect, it } from 'vitest';
import { colorLine, fileKind, focalText, pixelsLine, type PhotoInfo } from './photoInfo';

const info = (fields: Partial<PhotoInfo>) => ({ files: [], ...fields }) as PhotoInfo;

describe('shooting information lines', () => {
  it.each([
    ['/s/a.NEF', null, [], 'rawOnly'],
    ['/s/a.jpg', info({ files: [{ path: '/s/a.jpg', bytes: 1 }, { path: '/s/a.cr3', bytes: 2 }] }), [], 'rawJpg'],
    ['/s/a.jpg', null, ['/s/a.dng'], 'rawJpg'],
    ['/s/a.jpg', info({ files: [{ path: '/s/a.jpg', bytes: 1 }, { path: '/s/a.xmp', bytes: 2 }] }), [], 'jpgOnly'],
  ] as const)('%s is %s', (path, i, companions, want) => {
    expect(fileKind(path, i, companions)).toBe(want);
  });

  it.each([
    [info({ color_space: 'Uncalibrated', bit_depth: '8, 8, 8' }), '8 bit'],
    [info({ color_space: 'Adobe RGB', bit_depth: '16' }), 'Adobe RGB · 16 bit'],
    [info({ color_space: 'sRGB', bit_depth: null }), 'sRGB'],
    [null, ''],
  ])('colour line %#', (i, want) => {
    expect(colorLine(i)).toBe(want);
  });

  it('adds the 35 mm equivalent only when it is another length, and the megapixels', () => {
    expect(focalText(info({ focal: '50 mm', focal_35: '75 mm' }))).toBe('50 mm ≈ 75 mm');
    expect(focalText(info({ focal: '50.0 mm', focal_35: '50 mm' }))).toBe('50.0 mm');
    expect(focalText(info({ focal: null, focal_35: '50 mm' }))).toBeNull();
    expect([pixelsLine(6000, 4000), pixelsLine(0, 10)]).toEqual(['6000 × 4000 · 24.0 MP', '']);
  });
});
