// An analysis on a cache volume with no room left, in Chromium against the real zephlin: the
// previews folder is a small tmpfs mounted before the program starts and filled to the last
// page. Every photo is left out at its thumbnail; the page says how many and why, in English
// and in Chinese, with the disk-space text of the rest of the program, and once there is room
// again the next analysis shows the wall.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { closeSync, mkdirSync, mkdtempSync, openSync, rmSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, startZephlin } from './harness.mjs';
import { shot } from './seeded.mjs';
import { installModels, openProject } from './workspace.mjs';

const PHOTOS = 6;

let browser;
let z;
let cache;
let mounted = false;
before(async () => {
  browser = await launchBrowser();
  const home = mkdtempSync(join(tmpdir(), 'zl-e2e-'));
  cache = join(home, 'cache', 'com.zephlin.app');
  mkdirSync(cache, { recursive: true, mode: 0o700 });
  const m = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=1m,mode=0700', 'tmpfs', cache], { encoding: 'utf8' });
  if (m.status !== 0) throw new Error(`a tmpfs cannot be mounted here (CI runs as root): ${m.stderr}`);
  mounted = true;
  z = await startZephlin({}, home);
  installModels(z.home);
});
after(async () => {
  if (mounted) spawnSync('umount', ['-l', cache]);
  await z?.stop();
  await browser?.close();
});

// Takes every page the tmpfs has left.
function fill() {
  const fd = openSync(join(cache, 'filler'), 'w');
  const block = Buffer.alloc(64 << 10, 120);
  try {
    for (;;) writeSync(fd, block);
  } catch (e) {
    if (e.code !== 'ENOSPC') throw e;
  } finally {
    closeSync(fd);
  }
}

const skipLine = (page) => page.waitForSelector('[data-testid=scan-skipped]', { timeout: 120_000 });

describe('an analysis on a full cache disk', () => {
  it('tells how many photos it left out and why, in English and in Chinese, and shows the wall once there is room', async () => {
    fill();
    const cases = [
      ['en-US', new RegExp(`^${PHOTOS} photos were left out of the analysis: Not enough disk space: \\d\\S* ?\\S+ is needed and only \\d\\S* ?\\S+ is free\\. Make some room and try again\\.$`)],
      ['zh-CN', new RegExp(`^有 ${PHOTOS} 张照片没能分析，已跳过：磁盘空间不够：还需要 \\d\\S* ?\\S+，现在只有 \\d\\S* ?\\S+ 可用。先腾出点空间再试。$`)],
    ];
    const w = await openProject(browser, { photos: PHOTOS, home: z });
    for (const [locale, text] of cases) {
      if (locale === 'zh-CN') {
        // The page again in Chinese, on the same program.
        await w.page.evaluate(() => localStorage.setItem('zl.lang', 'zh-CN'));
        await w.page.reload();
        await w.page.waitForSelector('[data-testid=open-project][data-phase=ready]', { timeout: 60_000 });
      }
      assert.equal(await w.phase(), 'ready');
      await w.page.click('[data-testid=ready-stage] button.primary');
      const line = await skipLine(w.page);
      assert.match((await line.$eval('span', (e) => e.textContent)).trim(), text);
      await w.page.waitForSelector('[data-testid=open-project][data-phase=ready]');
      // The failure is told once, by the skipped photos' line.
      assert.equal(await w.page.$$eval('[data-testid=error-line]', (ls) => ls.length), 0);
      assert.equal(await w.page.$$eval('[data-testid=photo-tile]', (ts) => ts.length), 0);
      await shot(w.page, `full-disk-${locale}`);
    }

    rmSync(join(cache, 'filler'));
    await w.page.click('[data-testid=ready-stage] button.primary');
    await w.page.waitForSelector('[data-testid=open-project][data-phase=done]', { timeout: 120_000 });
    await w.page.waitForSelector('[data-testid=photo-tile]');
    assert.equal(await w.page.$$eval('[data-testid=photo-tile]', (ts) => ts.length), PHOTOS);
    assert.equal(await w.page.$('[data-testid=scan-skipped]'), null);
    await shot(w.page, 'full-disk-room-again-zh-CN');
    await w.close();
  });
});
