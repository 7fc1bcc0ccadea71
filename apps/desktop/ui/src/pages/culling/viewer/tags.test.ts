import { describe, expect, it } from 'vitest';
import { formatTags } from './tags';

const p = (path: string, extra: Record<string, unknown> = {}) => ({ path, width: 3000, height: 2000, ...extra });
const texts = (photo: ReturnType<typeof p>) => formatTags(photo).map((t) => `${t.id}:${t.text ?? ''}`);

describe('format tags', () => {
  it.each([
    ['a JPEG with a RAW companion', p('/s/a.JPG', { companions: ['/s/a.CR3'] }), ['raw:JPG + RAW']],
    ['a JPEG with a DNG companion', p('/s/a.jpg', { companions: ['/s/a.dng', '/s/a.cr2'] }), ['raw:JPG + DNG']],
    ['a DNG alone', p('/s/a.dng'), ['raw:RAW · DNG']],
    ['another RAW alone', p('/s/a.Nef'), ['raw:RAW · NEF']],
    ['a tif', p('/s/a.tif'), ['format:TIFF']],
    ['a heic that is live and HDR', p('/s/a.HEIC', { motion: true, hdr: true }), ['format:HEIC', 'motion:']],
    ['an HDR jpeg', p('/s/a.jpg', { hdr: true }), ['hdr:']],
    ['a panorama', p('/s/a.jpg', { width: 6600, height: 3000 }), ['long:']],
    ['a tall strip', p('/s/a.jpg', { width: 1000, height: 2200 }), ['long:']],
    ['a plain jpeg', p('/s/a.jpeg'), []],
    // A failed probe leaves 0 × 0: no size known is no panorama.
    ['an unknown size', p('/s/a.jpg', { width: 0, height: 0 }), []],
    ['a name without extension', p('/s/README'), []],
  ])('%s', (_, photo, want) => {
    expect(texts(photo)).toEqual(want);
  });
});
