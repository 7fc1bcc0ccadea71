// What has to fit, in Chromium against the real zephlin: the compare view's score chips at
// the usual window size (1280×800) and at the smallest the window allows (1040×660), each
// whole inside its cell; the toolbar with the re-rank button and the open search box, and
// the key bar beside the inspector, each on one row at 1280 px. In English and in Chinese.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { settled, waitFor } from './harness.mjs';
import { installSearchModels } from './media.mjs';
import { dataDir, shot } from './seeded.mjs';
import { sharedProject } from './workspace.mjs';

const shared = sharedProject({ photos: 15 }, (z) => installSearchModels(join(dataDir(z.home), 'models')));

async function reload(lang, layout) {
  await shared.w.page.evaluate(
    ([l, view]) => {
      localStorage.setItem('zl.lang', l);
      localStorage.setItem('zl.layout', view);
      localStorage.setItem('zl.cmpn', '3');
    },
    [lang, layout],
  );
  await shared.w.page.reload();
  await shared.w.page.waitForSelector('[data-testid=open-project][data-phase=done]');
}

// Every chip of every cell: its box against the cell's and against each box between them
// that clips (a chip pushed out of one is cut even when it lies inside the cell), and whether
// its text takes more than one line or more room than the chip has.
const chipFaults = (page) =>
  page.$$eval('[data-testid=cmp-cell]', (cells) =>
    cells.flatMap((cell, i) =>
      [...cell.querySelectorAll('.cmp-chip')].flatMap((chip) => {
        const r = chip.getBoundingClientRect();
        const faults = [];
        for (let box = chip.parentElement; box; box = box.parentElement) {
          const clips = box === cell || getComputedStyle(box).overflow !== 'visible';
          const b = box.getBoundingClientRect();
          if (clips && (r.left < b.left - 0.5 || r.right > b.right + 0.5 || r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5)) {
            faults.push(`cell ${i + 1} "${chip.textContent}" outside .${box.className.split(' ')[0]}`);
          }
          if (box === cell) break;
        }
        const line = parseFloat(getComputedStyle(chip).lineHeight);
        if (chip.scrollWidth > chip.clientWidth || chip.scrollHeight > chip.clientHeight || r.height > line * 1.5) {
          faults.push(`cell ${i + 1} "${chip.textContent}" cut or on ${Math.round(r.height / line)} lines`);
        }
        return faults;
      }),
    ),
  );

// The children of a bar that are drawn, by their vertical centres: one row when all agree.
const rows = (page, selector) =>
  page.$eval(selector, (bar) => {
    const centres = [...bar.children]
      .map((c) => c.getBoundingClientRect())
      .filter((r) => r.width > 0 && r.height > 0)
      .map((r) => Math.round(r.top + r.height / 2));
    return { centres, cut: bar.scrollWidth > bar.clientWidth + 1 };
  });
const oneRow = ({ centres }) => centres.length > 0 && Math.max(...centres) - Math.min(...centres) <= 2;

describe('what fits', () => {
  for (const lang of ['en', 'zh-CN']) {
    it(`shows every score chip of three compared photos whole (${lang})`, async () => {
      const { page } = shared.w;
      await page.setViewportSize({ width: 1280, height: 800 });
      await reload(lang, 'compare');
      await page.waitForSelector('[data-testid=compare-view]');
      if (await page.$('[data-testid=compare-view][data-empty]')) await page.click('[data-testid=compare-view] .cmp-empty button.primary');
      await page.waitForSelector('[data-testid=cmp-cell]');
      // A burst of the generated shoot may have two members left; its scene has more.
      if ((await page.$$('[data-testid=cmp-cell]')).length < 3) await page.click('.compare-view .segmented button >> nth=1');
      await waitFor(async () => (await page.$$('[data-testid=cmp-cell]')).length === 3, 'three photos compared');
      for (const [width, height] of [
        [1280, 800],
        [1040, 660],
      ]) {
        await page.setViewportSize({ width, height });
        await waitFor(async () => (await page.$eval('[data-testid=cmp-stage]', (s) => s.clientWidth)) > 0, 'the stage laid out');
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        assert.equal(await page.locator('[data-testid=cmp-cell] >> nth=0 >> .cmp-chip').count(), 3, 'three chips a cell');
        await shot(page, `fit-${lang}-compare-${width}`);
        assert.deepEqual(await chipFaults(page), [], `at ${width}×${height}`);
      }
      await page.setViewportSize({ width: 1280, height: 800 });
    });
  }

  for (const lang of ['en', 'zh-CN']) {
    it(`keeps the toolbar with re-rank and the open search, and the key bar, on one row at 1280 px (${lang})`, async () => {
      const { page, sent } = shared.w;
      await page.setViewportSize({ width: 1280, height: 800 });
      await reload(lang, 'justified');
      await page.waitForSelector('[data-testid=photo-tile]');
      // Three keeps and three rejects give a taste to re-rank with.
      const tiles = await page.$$eval('[data-testid=photo-tile]', (ts) => ts.map((t) => t.id));
      for (const [i, key] of [...'pppxxx'].entries()) {
        const labels = sent.filter((m) => m.cmd === 'record_label').length;
        await page.click(`[id="${tiles[i]}"]`);
        await page.keyboard.press(key);
        await waitFor(() => sent.filter((m) => m.cmd === 'record_label').length > labels, 'the label recorded');
      }
      await page.waitForSelector('[data-testid=rerank]');
      await page.waitForSelector('[data-testid=key-bar]');
      await page.keyboard.press('Control+f');
      await waitFor(() => page.evaluate(() => document.activeElement?.dataset.testid === 'search-field'), 'the field focused');
      // The box opens with a transition: wait for its end.
      await settled(page);
      assert.ok((await page.$eval('[data-testid=search-box]', (b) => b.getBoundingClientRect().width)) > 100, 'the search box open');
      await shot(page, `fit-${lang}-toolbar-search`);
      const bar = await rows(page, '[data-testid=cull-toolbar]');
      assert.ok(oneRow(bar), `toolbar rows: ${bar.centres}`);
      assert.ok(!bar.cut, 'nothing of the toolbar cut off');
      assert.ok(await page.locator('[data-testid=inspector]').count(), 'the inspector beside the key bar');
      const keys = await rows(page, '[data-testid=key-bar]');
      assert.ok(oneRow(keys), `key bar rows: ${keys.centres}`);
      assert.ok(!keys.cut, 'nothing of the key bar cut off');
    });
  }
});
