// The photo wall in Chromium against the real zephlin --loopback: a project of generated
// photos (one of them unreadable) probed, analysed and laid out in justified rows and in
// the grid.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';
import { launchBrowser, openPage, outDir, startZephlin } from './harness.mjs';

let browser;
before(async () => (browser = await launchBrowser()));
after(async () => browser?.close());

// A noisy RGB picture, so the file is well above the size below which files are ignored.
function png(width, height, seed) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let s = seed * 2654435761;
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width * 3; x++) {
      s = (s * 1103515245 + 12345) >>> 0;
      raw[row + 1 + x] = ((x * 2 + y + seed * 40) & 0xff) ^ (s >>> 27);
    }
  }
  const sig = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([sig, chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const SHAPES = [
  [300, 200],
  [200, 300],
  [320, 240],
  [480, 160],
];

async function shot(page, name) {
  await page.waitForTimeout(500);
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(outDir, `${name}.png`) });
}

const boxesOf = (page) =>
  page.$$eval('[data-testid=photo-tile]', (tiles) =>
    tiles.map((t) => {
      const r = t.getBoundingClientRect();
      return { id: t.id, left: r.left, top: r.top, width: r.width, height: r.height };
    }),
  );

describe('photo wall', () => {
  it('lays an analysed project out in rows and in the grid, leaving the unreadable file out', async () => {
    const z = await startZephlin();
    const folder = join(z.home, 'shoots', 'Harbour');
    mkdirSync(folder, { recursive: true });
    for (let i = 0; i < 24; i++) {
      const [w, h] = SHAPES[i % SHAPES.length];
      writeFileSync(join(folder, `img-${String(i).padStart(2, '0')}.png`), png(w, h, i));
    }
    // Large enough to be listed, but no picture: the probe reports 0 × 0.
    writeFileSync(join(folder, 'img-99-broken.jpg'), Buffer.alloc(20_000, 7));
    const t = await openPage(browser, z.url, { viewport: { width: 1280, height: 800 } });
    try {
      await t.page.waitForSelector('[data-testid=culling]');
      t.page.once('dialog', (d) => d.accept(folder));
      await t.page.click('text=New project');
      await t.page.waitForSelector('[data-testid=open-project][data-phase=ready]', { timeout: 30_000 });
      await t.page.click('text=Start analysis');
      await t.page.waitForSelector('[data-testid=open-project][data-phase=done]', { timeout: 120_000 });
      const probe = t.sent.find((m) => m.cmd === 'probe_folder');
      assert.deepEqual(probe.args.dirs, [folder]);
      const scan = t.sent.find((m) => m.cmd === 'scan_project');
      assert.equal(scan.args.quiet, false);

      const rows = await boxesOf(t.page);
      assert.equal(rows.length, 24);
      for (const b of rows) for (const v of [b.left, b.top, b.width, b.height]) assert.ok(Number.isFinite(v) && v >= 0);
      // Full rows fill the wall's width: every row but the last ends at the same right edge.
      const byTop = new Map();
      for (const b of rows) byTop.set(Math.round(b.top), [...(byTop.get(Math.round(b.top)) ?? []), b]);
      const tops = [...byTop.keys()].sort((a, b) => a - b);
      assert.ok(tops.length >= 2);
      const rights = tops.slice(0, -1).map((y) => Math.max(...byTop.get(y).map((b) => b.left + b.width)));
      for (const r of rights) assert.ok(Math.abs(r - rights[0]) < 1.5, `row ends ${rights}`);
      for (const y of tops.slice(0, -1)) assert.ok(byTop.get(y)[0].height <= 200.5);
      // The probe leaves the unreadable file out; it breaks no row.
      assert.ok(!rows.some((b) => b.id.endsWith('img-99-broken.jpg')));
      // Every analysed photo asks for its thumbnail through the local-file protocol (the
      // loopback host does not serve it yet, so the tile shows its empty frame).
      const srcs = await t.page.$$eval('[data-testid=photo-tile]', (ts) => ts.map((x) => x.querySelector('img')?.getAttribute('src') ?? x.querySelector('.tile-missing')?.className));
      assert.equal(srcs.filter(Boolean).length, rows.length);
      await shot(t.page, 'wall-en-justified');

      // Clicking a tile frames it.
      await t.page.click('[data-testid=photo-tile] >> nth=2');
      await t.page.waitForSelector('.wall-frame.selected');

      // File order: the probe's order, by name here.
      await t.page.click('role=group[name="Sort by"] >> text=File order');
      const ids = await t.page.$$eval('[data-testid=photo-tile]', (ts) => ts.map((x) => x.id));
      assert.deepEqual(ids, [...ids].sort());

      // The grid, kept over a reload (which loads the photos quietly from the cache): square
      // cells, round(W / 150) columns.
      await t.page.click('role=group[name=Layout] >> text=Grid');
      await t.page.reload();
      await t.page.waitForSelector('[data-testid=open-project][data-phase=done]', { timeout: 60_000 });
      assert.equal(t.sent.filter((m) => m.cmd === 'scan_project').at(-1).args.quiet, true);
      const grid = await boxesOf(t.page);
      const width = await t.page.$eval('.photo-wall', (w) => Math.floor(w.clientWidth));
      const n = Math.max(2, Math.round(width / 150));
      const side = (width - 6 * (n - 1)) / n;
      for (const b of grid) {
        assert.ok(Math.abs(b.width - side) < 0.6 && Math.abs(b.height - side) < 0.6, `${b.width} × ${b.height} vs ${side}`);
      }
      assert.equal(new Set(grid.slice(0, n).map((b) => Math.round(b.top))).size, 1);
      await shot(t.page, 'wall-en-grid');
      assert.deepEqual(t.errors, []);
    } finally {
      await t.context.close();
      await z.stop();
    }
  });
});
