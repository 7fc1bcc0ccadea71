import { describe, expect, it } from 'vitest';
import { translate } from '../../../i18n/i18n';
import { carrierOf, exportHeadline, failureLines, marksPlan, onNas, organizeSets, readExport, restoredOverrides, trashOutcome } from './organize';

const t = (key: string, vars?: Record<string, string | number>) => translate('en', key, vars);
const photo = (path: string, extra: Record<string, unknown> = {}) => ({ path, name: path.slice(path.lastIndexOf('/') + 1), thumb: '', score: 0.5, ...extra });

describe('organize sets', () => {
  it('splits kept, rejected, user-rejected, decided and kept-with-companions', () => {
    const photos = [photo('/a/1.jpg', { companions: ['/a/1.cr3'] }), photo('/a/2.jpg'), photo('/a/3.jpg'), photo('/a/4.jpg'), photo('/a/5.jpg')];
    const d = new Map([
      ['/a/1.jpg', { state: 'keep' as const }],
      ['/a/2.jpg', { state: 'keep' as const, manual: true }],
      ['/a/3.jpg', { state: 'reject' as const, manual: true }],
      ['/a/4.jpg', { state: 'reject' as const }],
    ]);
    const s = organizeSets(photos, d);
    expect([s.kept, s.rejected, s.userRejected, s.decided, s.withCompanions].map((x) => x.map((p) => p.path.slice(3)))).toEqual([
      ['1.jpg', '2.jpg'],
      ['3.jpg', '4.jpg'],
      ['3.jpg'],
      ['1.jpg', '2.jpg', '3.jpg', '4.jpg'],
      ['1.jpg'],
    ]);
  });

  it.each([
    ['/home/u/.local/share/zephlin/nas/n1/photos/a.jpg', true],
    ['/data/nas/n1/a.jpg', true],
    ['/data/nas/n1', false],
    ['/data/nas/', false],
    ['/data/mynas/n1/a.jpg', false],
    ['/photos/a.jpg', false],
  ])('%s is on a NAS: %s', (path, want) => expect(onNas(path)).toBe(want));

  it('plans the marks per file, companions included', () => {
    expect(['a.JPG', 'b.jpe', 'c.heic', 'd.png', 'e.cr3', 'f.tif', 'g'].map(carrierOf)).toEqual(['jpeg', 'jpeg', 'none', 'none', 'sidecar', 'sidecar', 'sidecar']);
    expect(marksPlan([photo('/a/1.jpg', { companions: ['/a/1.nef'] })])).toEqual({ embedded: 1, sidecars: 1, unsupported: 0 });
    expect(marksPlan([photo('/a/1.heic'), photo('/a/2.png'), photo('/a/3.dng')])).toEqual({ embedded: 0, sidecars: 1, unsupported: 2 });
  });
});

describe('export result', () => {
  it('counts what was left when stopped: 10 kept, 3 there already, 4 copied', () => {
    const r = readExport({ copied: 4, skipped: 3, failed: [], dest: '/out', remote: false, cancelled: true }, '/out');
    expect(exportHeadline(t, 'en', r, 10)).toBe('Stopped: 4 exported, 3 not yet · 3 already there, skipped');
  });

  it('joins the skipped and failed counts and lists five failures by name', () => {
    const failed = Array.from({ length: 7 }, (_, i) => ({ path: `/a/p${i}.jpg`, error: i === 0 ? 'denied:no write access' : i === 2 ? 'space:/a: 40000:0' : 'disk gone' }));
    const r = readExport({ copied: 2, skipped: 1, failed, dest: '/out', remote: false, cancelled: false }, '/out');
    expect(exportHeadline(t, 'en', r, 10)).toBe('Exported 2 photos · 1 already there, skipped · 7 not exported');
    const lines = failureLines(t, 'en', r.failed);
    expect(lines).toHaveLength(6);
    expect(lines[1]).toBe('p1.jpg: disk gone');
    expect(lines[2]).toBe('p2.jpg: Not enough disk space in /a: 40 kB is needed and only 0 kB is free. Make some room and try again.');
    expect(lines[5]).toBe('2 more…');
  });

  it('shows a failed call through the error texts', () => {
    expect(exportHeadline(t, 'en', { ok: 0, bad: 3, skipped: 0, failed: [], cancelled: false, dest: '/x', remote: false, error: 'choose a folder inside a share' }, 3)).toBe(
      'Could not export: choose a folder inside a share',
    );
  });
});

describe('trash and put back', () => {
  it('removes the moved photos’ marks, keeps the failed ones, and brings marks back for restored photos only', () => {
    const overrides = { '/a/1.jpg': 'reject', '/a/2.jpg': 'reject', '/a/3.jpg': 'keep' } as const;
    const undo = [
      { path: '/a/1.jpg', at: '/t/1.jpg' },
      { path: '/a/4.jpg', at: '/t/4.jpg' },
    ];
    const out = trashOutcome(['/a/1.jpg', '/a/2.jpg', '/a/4.jpg'], { moved: 2, failed: ['/a/2.jpg'], network_bins: [], undo }, overrides);
    expect(out.moved).toEqual(['/a/1.jpg', '/a/4.jpg']);
    expect([out.ok, out.bad]).toEqual([2, 1]);
    expect(out.overrides).toEqual({ '/a/2.jpg': 'reject', '/a/3.jpg': 'keep' });
    expect(out.record).toEqual({ items: undo, overrides: { '/a/1.jpg': 'reject' } });
    // Only 4.jpg came back; 1.jpg stays without its mark.
    expect(restoredOverrides(out.record!, ['/a/4.jpg'], out.overrides)).toEqual(out.overrides);
    expect(restoredOverrides(out.record!, ['/a/1.jpg'], out.overrides)).toEqual({ ...out.overrides, '/a/1.jpg': 'reject' });
  });

  it('has no way back when nothing was moved', () => {
    expect(trashOutcome(['/a/1.jpg'], { moved: 0, failed: ['/a/1.jpg'], network_bins: [], undo: [] }, {}).record).toBeNull();
  });
});
