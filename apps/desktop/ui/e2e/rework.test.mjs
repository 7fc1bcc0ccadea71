// The workspace after work is undone under it, in Chromium against the real zephlin: the
// wall after Settings › Models & storage › Clear cache (laid out at once with placeholders,
// filled as the previews are made again), and the numbers of an analysis that is stopped
// part way (the banner, the counts and the ready screen against what was analysed), in
// English and in Chinese.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, waitFor } from './harness.mjs';
import { shot } from './seeded.mjs';
import { openAnalysedProject, openProject } from './workspace.mjs';

let browser;
before(async () => (browser = await launchBrowser()));
after(async () => browser?.close());

const TEXTS = {
  en: { cull: 'Cull', data: 'Models & storage' },
  zh: { cull: '选片', data: '模型与存储' },
};

// Where the wall's tiles reach: the lowest tile bottom against the visible part of the
// scroll area, and the tiles there with a picture or its placeholder.
const wallState = (page) =>
  page.evaluate(() => {
    const tiles = [...document.querySelectorAll('[data-testid=photo-tile]')];
    const scroller = document.querySelector('[data-testid=wall-scroller]');
    const view = scroller?.getBoundingClientRect();
    const visible = tiles.filter((t) => {
      const r = t.getBoundingClientRect();
      return view && r.bottom > view.top && r.top < view.bottom;
    });
    return {
      tiles: tiles.length,
      reach: Math.max(0, ...tiles.map((t) => t.getBoundingClientRect().bottom)),
      bottom: view ? Math.min(view.bottom, window.innerHeight) : 0,
      visible: visible.length,
      pictures: visible.filter((t) => t.querySelector('img')?.complete && t.querySelector('img').naturalWidth > 0).length,
      placeholders: visible.filter((t) => t.querySelector('.tile-missing, img')).length,
    };
  });

describe('the wall after the preview cache is cleared', () => {
  for (const [locale, lang] of [
    ['en-US', 'en'],
    ['zh-CN', 'zh'],
  ]) {
    it(`lays out at once and fills as the previews are made again (${lang})`, async () => {
      const x = TEXTS[lang];
      const w = await openAnalysedProject(browser, { photos: 60, locale, viewport: { width: 1280, height: 900 } });
      const { page } = w;
      try {
        await waitFor(async () => {
          const s = await wallState(page);
          return s.visible > 0 && s.pictures === s.visible;
        }, 'the analysed wall with its pictures', 30_000);
        const before = await wallState(page);
        assert.ok(before.reach >= before.bottom - 4, `the wall reaches the bottom before: ${JSON.stringify(before)}`);

        await page.click('.sidebar-foot .nav-item');
        await page.locator('.settings-nav-item', { hasText: x.data }).click();
        const cache = page.locator('#sec-data [data-testid=cache]');
        await waitFor(async () => !(await cache.locator('button').isDisabled()), 'the cache size');
        await cache.locator('button').click();
        await waitFor(() => w.sent.some((m) => m.cmd === 'clear_cache') && w.received.some((m) => m.id === w.sent.find((c) => c.cmd === 'clear_cache').id), 'the cache cleared');
        await page.click(`.sidebar >> text="${x.cull}"`);

        // Once the wall is back, at once: as many tiles as fit, each with its picture or its
        // placeholder, not one row over blank space.
        await waitFor(async () => (await w.phase()) === 'done' && (await wallState(page)).tiles > 0, 'the wall back');
        await waitFor(async () => {
          const s = await wallState(page);
          return s.tiles > 0 && s.reach >= s.bottom - 4 && s.placeholders === s.visible;
        }, 'the wall laid out with placeholders', 1500).catch(async (e) => {
          await shot(page, `rework-${lang}-wall-after-clear-failed`);
          throw new Error(`${e.message}: ${JSON.stringify(await wallState(page))}`);
        });
        await shot(page, `rework-${lang}-wall-after-clear`);
        // Then the previews come back, without a scroll.
        await waitFor(async () => {
          const s = await wallState(page);
          return s.visible > 0 && s.pictures === s.visible;
        }, 'the previews made again', 60_000);
        await shot(page, `rework-${lang}-wall-refilled`);
        assert.deepEqual(w.errors, []);
      } finally {
        await w.close();
      }
    });
  }
});

// The number the log gives for the photos a stopped analysis analysed.
function analysedBeforeStop(log) {
  const m = /分析被取消 \[shoot#1\]：分析出 (\d+) 张/.exec(log);
  return m ? Number(m[1]) : null;
}

describe('an analysis stopped part way', () => {
  for (const [locale, lang] of [
    ['en-US', 'en'],
    ['zh-CN', 'zh'],
  ]) {
    it(`shows numbers that agree with each other and with what was analysed (${lang})`, async () => {
      const total = 400;
      // On an idle machine the scan's eight threads analyse these small photos in a few
      // seconds: the rest would be done before the page has seen a third and pressed Stop.
      const w = await openProject(browser, { photos: total, locale, project: { keepCap: 0.3 }, env: { ZL_SCAN_THREADS: '2' } });
      const { page } = w;
      try {
        await page.click('[data-testid=ready-stage] button.primary');
        const banner = page.locator('[data-testid=scan-banner]');
        await banner.waitFor();
        // While it runs, the banner never steps back and never counts fewer photos than the
        // panel has decided.
        const seen = [];
        const sample = async () => {
          // Both read in one turn of the page, as the user sees them together.
          const now = await page.evaluate(() => {
            const text = (id) => document.querySelector(`[data-testid=${id}]`)?.textContent ?? '';
            const [done, shownTotal] = text('scan-count').split(' / ').map(Number);
            const decided = ['keep', 'review', 'reject'].reduce((n, s) => n + Number(text(`fp-count-${s}`)), 0);
            return { done, shownTotal, decided };
          });
          if (Number.isFinite(now.done)) seen.push(now);
        };
        await waitFor(async () => {
          await sample();
          return (seen.at(-1)?.done ?? 0) >= total / 3;
        }, 'a third analysed', 120_000);
        await shot(page, `rework-${lang}-stopping`);
        await banner.locator('button').click();
        await page.waitForSelector('[data-testid=open-project]:is([data-phase=ready], [data-phase=done])');
        assert.equal(await w.phase(), 'ready', 'the analysis ended before Stop reached it');
        for (let i = 1; i < seen.length; i++) assert.ok(seen[i].done >= seen[i - 1].done, `the banner stepped back: ${JSON.stringify(seen.slice(i - 1, i + 1))}`);
        for (const s of seen) assert.equal(s.shownTotal, total);
        for (const s of seen) assert.ok(s.decided <= s.done, `more photos decided than done: ${JSON.stringify(s)}`);

        // The ready screen offers what is left, as the log counts what was analysed.
        const analysed = await waitFor(() => analysedBeforeStop(w.z.log()), 'the log line of the stop');
        assert.ok(analysed > 0 && analysed < total, `${analysed} analysed`);
        await waitFor(async () => (await page.textContent('[data-testid=ready-count]')) === String(total - analysed), `${total - analysed} left to analyse`).catch(async (e) => {
          throw new Error(`${e.message}: the ready screen says ${await page.textContent('[data-testid=ready-count]')}`);
        });
        await shot(page, `rework-${lang}-stopped`);

        // Started again, it analyses only the rest, and the finished counts add up.
        await page.click('[data-testid=ready-stage] button.primary');
        await page.waitForSelector('[data-testid=open-project][data-phase=done]');
        assert.match(w.z.log(), new RegExp(`分析开始 \\[shoot#2\\]：${total} 张，要分析 ${total - analysed}，缓存命中 ${analysed}`));
        const counts = await Promise.all(['keep', 'review', 'reject'].map(async (s) => Number(await page.textContent(`[data-testid=fp-count-${s}]`))));
        await waitFor(async () => {
          const now = await Promise.all(['keep', 'review', 'reject'].map(async (s) => Number(await page.textContent(`[data-testid=fp-count-${s}]`))));
          return now.reduce((a, b) => a + b, 0) === total;
        }, 'the counts of every photo').catch(() => assert.fail(`counts ${counts}`));
        assert.deepEqual(w.errors, []);
      } finally {
        await w.close();
      }
    });
  }
});
