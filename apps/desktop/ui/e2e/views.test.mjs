// The four layouts of the open project in Chromium against the real zephlin: 300 generated
// photos in bursts analysed once, then shown as rows, thumbnails, one photo with its
// filmstrip and bursts side by side with shared zoom, in English and in Chinese.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, settled, waitFor } from './harness.mjs';
import { shot } from './seeded.mjs';
import { openAnalysedProject } from './workspace.mjs';

let browser;
before(async () => (browser = await launchBrowser()));
after(async () => browser?.close());

const LAYOUT_NAMES = {
  en: { justified: 'Rows', grid: 'Thumbnails', single: 'Single', compare: 'Compare' },
  zh: { justified: '按行', grid: '缩略图', single: '单张', compare: '对比' },
};

// The photo selected before may stand alone: the empty compare view offers the next group
// of similar shots.
async function openCompare(page, lang) {
  await page.waitForSelector('[data-testid=compare-view]');
  if (await page.$('[data-testid=compare-view][data-empty]')) {
    await shot(page, `views-${lang}-compare-empty`);
    await page.click('[data-testid=compare-view] .cmp-empty button.primary');
  }
  await page.waitForSelector('[data-testid=cmp-cell]');
}

const boxes = (page, selector) =>
  page.$$eval(selector, (els) =>
    els.map((t) => {
      const r = t.getBoundingClientRect();
      return { id: t.id || t.dataset.path, left: r.left, top: r.top, width: r.width, height: r.height };
    }),
  );

// The panel's headings over its layouts and its sorts.
const MENU_HEADS = { en: ['View style', 'Sort'], zh: ['视图样式', '排序'] };

async function chooseLayout(page, lang, layout) {
  await page.click('[data-testid=view-menu]');
  assert.deepEqual(await page.locator('.view-menu-panel .view-menu-head').allTextContents(), MENU_HEADS[lang]);
  await page.click(`.view-menu-panel >> text="${LAYOUT_NAMES[lang][layout]}"`);
}

describe('photo layouts', () => {
  it('shows 300 analysed photos in every layout, in English and in Chinese', async () => {
    const w = await openAnalysedProject(browser, { photos: 300 });
    const { page } = w;
    try {
      // Rows: justified, only the virtual window drawn, the keep badges of the decisions on.
      await chooseLayout(page, 'en', 'justified');
      const rows = await boxes(page, '[data-testid=photo-tile]');
      assert.ok(rows.length > 10 && rows.length < 300, `${rows.length} tiles drawn`);
      for (const b of rows) for (const v of [b.left, b.top, b.width, b.height]) assert.ok(Number.isFinite(v));
      await page.waitForSelector('[data-testid=tile-badge]');
      // The dock marks the tile: the badge pops in and the button then clears the mark.
      const tile = page.locator('[data-testid=photo-tile]').nth(2);
      await page.evaluate(() => {
        window.zlDockFades = 0;
        const seen = (e) => e.target.classList?.contains('tile-dock') && e.propertyName === 'opacity' && window.zlDockFades++;
        document.addEventListener('transitionrun', seen, { capture: true });
      });
      await tile.hover();
      const keep = tile.locator('[data-testid=dock-keep]');
      await keep.waitFor({ state: 'visible' });
      // Made on this first hover, it still fades in.
      await page.waitForFunction(() => window.zlDockFades > 0, null);
      assert.equal(await keep.getAttribute('title'), 'Keep · P');
      await keep.click();
      await waitFor(async () => (await keep.getAttribute('title')) === 'Clear my mark · P', 'the mark on the tile');
      assert.equal(await tile.locator('[data-testid=tile-badge]').getAttribute('data-state'), 'keep');
      assert.ok(await tile.locator('.tile-badge.pop').count(), 'the new badge pops in');
      assert.ok(await tile.locator('.tile-flare').count(), 'a keep flares');
      await tile.locator('[data-testid=dock-reject]').click();
      await waitFor(async () => (await tile.getAttribute('class')).includes('state-reject'), 'the reject');
      assert.ok(await tile.locator('.tile-iris').count(), 'a reject closes its iris');
      await page.hover('[data-testid=photo-tile] >> nth=1');
      await shot(page, 'views-en-justified');

      // Thumbnails: square cells.
      await chooseLayout(page, 'en', 'grid');
      await waitFor(async () => {
        const g = await boxes(page, '[data-testid=photo-tile]');
        return g.length > 0 && g.every((b) => Math.abs(b.width - b.height) < 0.6);
      }, 'square cells');
      await shot(page, 'views-en-grid');

      // Single: the first photo large, its place in the list, a filmstrip drawn near the view.
      await chooseLayout(page, 'en', 'single');
      await page.waitForSelector('[data-testid=single-view]');
      // The selection stays where the marks above moved it.
      const at = Number((await page.textContent('[data-testid=single-pos]')).split(' / ')[0]);
      assert.ok(at >= 1 && at < 10, `at ${at}`);
      const cells = await page.$$('[data-testid=strip-cell]');
      assert.ok(cells.length > 8 && cells.length < 60, `${cells.length} strip cells`);
      await page.click('[aria-label="Next photo"]');
      await waitFor(async () => (await page.textContent('[data-testid=single-pos]')) === `${at + 1} / 300`, 'the next photo');
      await page.click('[data-testid=strip-cell] >> nth=4');
      await waitFor(async () => (await page.textContent('[data-testid=single-pos]')) === '5 / 300', 'the strip choice');
      await page.waitForSelector('[data-testid=single-large]');
      assert.ok(w.sent.some((m) => m.cmd === 'large_preview' && m.args.full === false), 'large previews asked for');
      await shot(page, 'views-en-single');

      // Compare: two shots of one burst side by side, zoomed together.
      await chooseLayout(page, 'en', 'compare');
      await openCompare(page, 'en');
      const where = await page.textContent('[data-testid=cmp-where]');
      assert.match(where, /^Group \d+ of \d+$/);
      const pair = await page.$$eval('[data-testid=cmp-cell]', (cs) => cs.map((c) => c.dataset.path));
      assert.equal(pair.length, 2);
      assert.notEqual(pair[0], pair[1]);
      const stage = await page.$('[data-testid=cmp-cell] >> nth=0 >> .cmp-frame');
      const r = await stage.boundingBox();
      await page.mouse.move(r.x + r.width * 0.7, r.y + r.height * 0.4);
      await page.mouse.wheel(0, -400);
      await waitFor(async () => Number(await page.getAttribute('[data-testid=cmp-stage]', 'data-scale')) > 2, 'the zoom');
      const widths = await page.$$eval('.cmp-picture', (ps) => ps.map((p) => p.style.width + ' ' + p.style.left));
      assert.equal(new Set(widths).size, 1, `one zoom for both: ${widths}`);
      await page.mouse.move(r.x + r.width * 0.5, r.y + r.height * 0.5);
      await page.mouse.down();
      await page.mouse.move(r.x + r.width * 0.3, r.y + r.height * 0.4, { steps: 4 });
      await page.mouse.up();
      const panned = await page.$$eval('.cmp-picture', (ps) => ps.map((p) => p.style.left));
      assert.equal(new Set(panned).size, 1);
      assert.notEqual(panned[0], widths[0].split(' ')[1]);
      await shot(page, 'views-en-compare');
      // Keeping from a cell marks it in place.
      await page.click('[data-testid=cmp-cell] >> nth=1 >> [data-testid=cmp-keep]');
      await page.waitForSelector('[data-testid=cmp-cell] >> nth=1 >> .cmp-mark.kept');
      // The next burst, unzoomed; the challenger cycles the second place.
      await page.keyboard.press('ArrowRight');
      await waitFor(async () => (await page.textContent('[data-testid=cmp-where]')) !== where, 'the next group');
      assert.equal(await page.getAttribute('[data-testid=cmp-stage]', 'data-scale'), '1.000');
      const before = await page.$$eval('[data-testid=cmp-cell]', (cs) => cs.map((c) => c.dataset.path));
      await page.keyboard.press('ArrowDown');
      await waitFor(async () => (await page.$$eval('[data-testid=cmp-cell]', (cs) => cs[1].dataset.path)) !== before[1], 'the next challenger');

      // A photo chosen far down the filmstrip is scrolled into view on the wall.
      await chooseLayout(page, 'en', 'single');
      const stripAt = () => page.$eval('[data-testid=filmstrip]', (s) => s.scrollLeft);
      // The strip glides to its current cell when the view opens, and narrows while a side
      // panel settles: a page is measured from where the strip rests, at its width then.
      const stripNow = () => page.$eval('[data-testid=filmstrip]', (s) => `${s.scrollLeft} ${s.clientWidth}`);
      const stripAtRest = async () => {
        let last = await stripNow();
        const still = await waitFor(async () => {
          await settled(page);
          const now = await stripNow();
          const same = now === last;
          last = now;
          return same && now;
        }, 'the strip at rest');
        const [at, width] = still.split(' ').map(Number);
        return { at, width };
      };
      for (let i = 0; i < 4; i++) {
        const { at: from, width } = await stripAtRest();
        await page.click('.filmstrip [aria-label="Next page"]');
        // A page is the strip's width less 108 px, at least three cells.
        await waitFor(async () => Math.abs((await stripAt()) - from - Math.max(204, width - 108)) < 2, `page ${i + 1} of the strip`);
      }
      const far = await page.$$eval('[data-testid=strip-cell]', (cs) => {
        const strip = document.querySelector('[data-testid=filmstrip]').getBoundingClientRect();
        return cs.map((c) => [c.dataset.path, c.getBoundingClientRect()]).find(([, r]) => r.left > strip.left + 200 && r.right < strip.right)[0];
      });
      await page.click(`[data-testid=strip-cell][data-path="${far}"]`);
      await waitFor(async () => Number((await page.textContent('[data-testid=single-pos]')).split(' / ')[0]) > 20, 'a photo far down');
      await chooseLayout(page, 'en', 'justified');
      await waitFor(async () => {
        const seen = await page.evaluate((p) => {
          const tile = document.getElementById(`t-${p}`);
          const view = document.querySelector('[data-testid=wall-scroller]');
          if (!tile || !view) return false;
          const r = tile.getBoundingClientRect();
          const v = view.getBoundingClientRect();
          return view.scrollTop > 0 && r.top >= v.top && r.bottom <= v.bottom;
        }, far);
        return seen;
      }, 'the chosen photo in view', 15_000);

      // The same layouts in Chinese (the project comes back from the cache).
      await page.evaluate(() => localStorage.setItem('zl.lang', 'zh-CN'));
      await page.reload();
      await page.waitForSelector('[data-testid=open-project][data-phase=done]');
      for (const layout of ['justified', 'grid', 'single', 'compare']) {
        await chooseLayout(page, 'zh', layout);
        if (layout === 'compare') await openCompare(page, 'zh');
        else await page.waitForSelector({ justified: '[data-testid=photo-tile]', grid: '.photo-wall.grid', single: '[data-testid=single-view]' }[layout]);
        await shot(page, `views-zh-${layout}`);
      }
      assert.match(await page.textContent('[data-testid=cmp-where]'), /^第 \d+ 组，共 \d+ 组$/);

      // Calm effects: tiles no longer glide or fade in.
      await page.evaluate(() => document.documentElement.setAttribute('data-effects', 'calm'));
      await chooseLayout(page, 'zh', 'justified');
      await page.waitForSelector('[data-testid=photo-tile]');
      const motion = await page.$eval('[data-testid=photo-tile]', (el) => [getComputedStyle(el).transitionProperty, getComputedStyle(el).animationName]);
      assert.deepEqual(motion, ['none', 'none']);
      assert.deepEqual(w.errors, []);
    } finally {
      await w.close();
    }
  });
});
