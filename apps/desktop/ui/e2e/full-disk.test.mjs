// An analysis on a cache volume with no room left, in Chromium against the real zephlin: the
// program's cache folder is a small tmpfs mounted before it starts, a shoot is analysed while
// there is room, three new photos join it and the tmpfs is filled to the last page. The next
// analysis answers the photos it already had, which can be culled at once, and its line tells
// how many photos found no room, the folder of the thumbnail cache and the room they needed
// together, in English and in Chinese; once there is room again the new photos join the wall. A
// project that opens quietly, with photos it must analyse again on that disk, tells them the same way.
// Marks written into photos on a full tmpfs of their own are told file by file with that folder,
// and an export into a folder there is refused with it.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { closeSync, copyFileSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { launchBrowser, startZephlin, waitFor } from './harness.mjs';
import { shot } from './seeded.mjs';
import { installModels, makeShoot, openProject } from './workspace.mjs';

const ANALYSED = 12;
const NEW = 3;

let browser;
let z;
let cache;
const mounted = [];
before(async () => {
  browser = await launchBrowser();
  const home = mkdtempSync(join(tmpdir(), 'zl-e2e-'));
  cache = join(home, 'cache', 'com.zephlin.app');
  mkdirSync(cache, { recursive: true, mode: 0o700 });
  mount(cache);
  z = await startZephlin({}, home);
  installModels(z.home);
});
after(async () => {
  for (const m of mounted) spawnSync('umount', ['-l', m]);
  await z?.stop();
  await browser?.close();
});

// A small tmpfs on `folder`, taken down after the tests.
function mount(folder) {
  const m = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=4m,mode=0700', 'tmpfs', folder], { encoding: 'utf8' });
  if (m.status !== 0) throw new Error(`a tmpfs cannot be mounted here (CI runs as root): ${m.stderr}`);
  mounted.push(folder);
}

// Takes every page the tmpfs at `folder` has left.
function fill(folder = cache) {
  const fd = openSync(join(folder, 'filler'), 'w');
  const block = Buffer.alloc(64 << 10, 120);
  try {
    for (;;) writeSync(fd, block);
  } catch (e) {
    if (e.code !== 'ENOSPC') throw e;
  } finally {
    closeSync(fd);
  }
}

// The bytes each skipped thumbnail asked for, from the program's log, from `from` on.
function loggedNeeds(from) {
  const logs = join(z.home, 'data', 'com.zephlin.app', 'logs');
  const text = readdirSync(logs)
    .filter((f) => f.startsWith('app.log'))
    .map((f) => readFileSync(join(logs, f), 'utf8'))
    .join('\n');
  const needs = [...text.matchAll(/^.*分析失败，跳过：(.*?)：space:(.*?): (\d+):\d+$/gm)].map((m) => ({ path: m[1], folder: m[2], need: Number(m[3]) }));
  return needs.slice(from);
}

// The page's way of writing a size below 10 MB.
const size = (locale, n) =>
  n >= 1e6
    ? new Intl.NumberFormat(locale, { style: 'unit', unit: 'megabyte', unitDisplay: 'short', maximumFractionDigits: 1 }).format(n / 1e6)
    : new Intl.NumberFormat(locale, { style: 'unit', unit: 'kilobyte', unitDisplay: 'short', maximumFractionDigits: 0 }).format(Math.max(n, 1000) / 1e3);

// The thumbnails in the cache, in name order.
const thumbFiles = (folder) =>
  readdirSync(folder, { recursive: true })
    .filter((f) => f.endsWith('.jpg'))
    .sort()
    .map((f) => join(folder, f));

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const tiles = (page) => page.$$eval('[data-testid=photo-tile]', (ts) => ts.length);

describe('an analysis on a full cache disk', () => {
  it('answers the photos it had, tells the skips with the folder and the room they need, in English and in Chinese, adds them once there is room, and tells those of a quiet load the same way', async () => {
    const w = await openProject(browser, { photos: ANALYSED, home: z });
    await w.analyse();
    assert.equal(await tiles(w.page), ANALYSED);
    for (let i = 0; i < NEW; i++) copyFileSync(w.paths[i], join(w.folder, `NEW_${i}.jpg`));
    fill();

    const thumbs = join(cache, 'thumbs');
    const cases = [
      ['en-US', 'en', (need) => `${NEW} photos were left out of the analysis: there is no room left for the thumbnail cache in ${thumbs}. Not enough disk space: ${need} is needed and only `],
      ['zh-CN', 'zh-CN', (need) => `有 ${NEW} 张照片没能分析，已跳过：缩略图缓存的文件夹 ${thumbs} 没有空间了。磁盘空间不够：还需要 ${need}，现在只有 `],
    ];
    let seen = 0;
    for (const [locale, lang, head] of cases) {
      // The page again, in its language, on the same program: it offers the new photos.
      await w.page.evaluate((l) => localStorage.setItem('zl.lang', l), locale);
      await w.page.reload();
      await w.page.waitForSelector('[data-testid=open-project][data-phase=ready]');
      await w.page.click('[data-testid=ready-stage] button.primary');
      await w.page.waitForSelector('[data-testid=open-project][data-phase=done]');
      const line = await w.page.waitForSelector('[data-testid=scan-skipped][data-reason=space]');
      assert.equal(await tiles(w.page), ANALYSED);
      assert.equal(await w.page.$$eval('[data-testid=scan-skipped]', (ls) => ls.length), 1);
      assert.equal(await w.page.$$eval('[data-testid=error-line]', (ls) => ls.length), 0);

      const needs = loggedNeeds(seen);
      seen += needs.length;
      assert.deepEqual(needs.map((n) => n.path.split('/').pop()).sort(), ['NEW_0.jpg', 'NEW_1.jpg', 'NEW_2.jpg']);
      assert.ok(needs.every((n) => n.folder === thumbs && n.need > 0), JSON.stringify(needs));
      const sum = needs.reduce((a, n) => a + n.need, 0);
      const text = (await line.$eval('span', (e) => e.textContent)).trim();
      assert.match(text, new RegExp(`^${escape(head(size(lang, sum)))}\\d`), `${text} (the skips needed ${sum} bytes)`);
      await shot(w.page, `full-disk-${locale}`);
    }

    // The analysed photos are there to be culled.
    const first = w.page.locator('[data-testid=photo-tile]').first();
    await first.click();
    await w.page.keyboard.press('x');
    await waitFor(async () => /\bstate-reject\b/.test((await first.getAttribute('class')) ?? ''), 'the reject mark on the tile');

    rmSync(join(cache, 'filler'));
    await w.page.reload();
    await w.page.waitForSelector('[data-testid=open-project][data-phase=ready]');
    await w.analyse();
    await waitFor(async () => (await tiles(w.page)) === ANALYSED + NEW, 'every photo on the wall');
    assert.equal(await w.page.$('[data-testid=scan-skipped]'), null);
    await shot(w.page, 'full-disk-room-again-zh-CN');

    // Every photo cached, two of them without their thumbnails, on a full disk again: the quiet
    // load that opens the project must analyse those two again, finds no room and says so.
    const lost = thumbFiles(thumbs).slice(0, 2);
    for (const f of lost) rmSync(f);
    fill();
    const quiet = [
      ['zh-CN', 'zh-CN', (need) => `有 2 张照片没能分析，已跳过：缩略图缓存的文件夹 ${thumbs} 没有空间了。磁盘空间不够：还需要 ${need}，现在只有 `],
      ['en-US', 'en', (need) => `2 photos were left out of the analysis: there is no room left for the thumbnail cache in ${thumbs}. Not enough disk space: ${need} is needed and only `],
    ];
    for (const [locale, lang, head] of quiet) {
      await w.page.evaluate((l) => localStorage.setItem('zl.lang', l), locale);
      await w.page.reload();
      await w.page.waitForSelector('[data-testid=open-project][data-phase=done]');
      const line = await w.page.waitForSelector('[data-testid=scan-skipped][data-reason=space]');
      assert.equal(await tiles(w.page), ANALYSED + NEW - lost.length);
      assert.equal(await w.page.$$eval('[data-testid=error-line]', (ls) => ls.length), 0);
      const needs = loggedNeeds(seen);
      seen += needs.length;
      assert.equal(needs.length, lost.length, JSON.stringify(needs));
      const sum = needs.reduce((a, n) => a + n.need, 0);
      const text = (await line.$eval('span', (e) => e.textContent)).trim();
      assert.match(text, new RegExp(`^${escape(head(size(lang, sum)))}\\d`), `${text} (the skips needed ${sum} bytes)`);
      await shot(w.page, `full-disk-quiet-load-${locale}`);
    }
    await w.close();
  });

  it('tells the marks that found no room in the photos\' folder and an export into it, naming it, in English and in Chinese', async () => {
    const shoot = join(z.home, 'full-shoot');
    mkdirSync(shoot, { recursive: true });
    mount(shoot);
    const photos = makeShoot(shoot, 4);
    rmSync(join(cache, 'filler'), { force: true });
    // The program's first address is spent: this page comes in through the opening file.
    const w = await openProject(browser, { photos: 4, home: { ...z, url: pathToFileURL(z.openFile).href }, project: { folders: [shoot] } });
    await w.analyse();
    // The folder an export goes to, on that disk, made while there was room.
    const picks = join(shoot, 'picks');
    mkdirSync(picks);
    fill(shoot);
    const cases = [
      ['en-US', 'en', `Not enough disk space in ${shoot}: `],
      ['zh-CN', 'zh-CN', `${shoot} 所在的磁盘空间不够：还需要 `],
    ];
    for (const [locale, , head] of cases) {
      await w.page.evaluate((l) => localStorage.setItem('zl.lang', l), locale);
      await w.page.reload();
      await w.page.waitForSelector('[data-testid=open-project][data-phase=done]');
      await w.page.click('[data-testid=organize-button]');
      await w.page.click('[data-testid=organize-marks]');
      await w.page.click('[data-testid=marks-go]');
      await w.page.waitForSelector('[data-testid=marks-result]');
      const lines = await w.page.$$eval('[data-testid=marks-result] .organize-failures li', (ls) => ls.map((l) => l.textContent));
      assert.equal(lines.length, photos.length, JSON.stringify(lines));
      for (const line of lines) assert.ok(/^IMG_\d{4}\.jpg: /.test(line) && line.includes(head), line);
      await shot(w.page, `full-disk-marks-${locale}`);
      await w.page.click('[data-testid=organize-done]');
    }

    // An export into that disk is refused before any copy, naming the folder.
    const exports = [
      ['en-US', `Could not export: Not enough disk space in ${picks}: `],
      ['zh-CN', `没能导出：${picks} 所在的磁盘空间不够：还需要 `],
    ];
    for (const [locale, head] of exports) {
      await w.page.evaluate((l) => localStorage.setItem('zl.lang', l), locale);
      await w.page.reload();
      await w.page.waitForSelector('[data-testid=open-project][data-phase=done]');
      await w.page.click('[data-testid=organize-button]');
      w.page.once('dialog', (d) => void d.accept(picks));
      await w.page.click('[data-testid=organize-export]');
      await w.page.click('[data-testid=export-go]');
      await w.page.waitForSelector('[data-testid=export-result]');
      const said = (await w.page.$eval('[data-testid=export-result] p', (p) => p.textContent)).trim();
      assert.ok(said.startsWith(head), said);
      assert.deepEqual(readdirSync(picks), []);
      await shot(w.page, `full-disk-export-${locale}`);
      await w.page.click('[data-testid=organize-done]');
    }
    await w.close();
  });
});
