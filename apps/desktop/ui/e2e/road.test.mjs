// The page in a browser across the program's restarts, in Chromium against the real
// zephlin: the page's settings come back at the program's address, a tab whose program has
// gone says so at once and takes nothing as done, and it comes back by itself with the
// program, in English and in Chinese.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { launchBrowser, openPage, settled, startZephlin, waitFor } from './harness.mjs';
import { projectsFile, shot } from './seeded.mjs';
import { PROJECT_ID, openAnalysedProject, startWorkspaceZephlin } from './workspace.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const LANGS = {
  'en-US': { tag: 'en', theme: 'Appearance', dark: 'Dark', preset: 'Key preset', left: 'Left hand', lost: 'Zephlin is not running' },
  'zh-CN': { tag: 'zh', theme: '外观', dark: '深色', preset: '按键方案', left: '左手', lost: 'Zephlin 没有在运行' },
};

describe('the browser road across restarts', () => {
  // The language chosen is the other one than the browser's, so that it can only come
  // back from what the page kept.
  for (const [locale, chosen] of [
    ['en-US', 'zh-CN'],
    ['zh-CN', 'en-US'],
  ]) {
    it(`keeps the language, the theme and the key preset across a restart (${locale} browser)`, async () => {
      let z = await startZephlin();
      const t = await openPage(browser, z.url, { locale });
      let page = t.page;
      const here = LANGS[locale];
      const there = LANGS[chosen];
      try {
        await page.waitForSelector('[data-testid=sidebar]');
        await page.keyboard.press('Control+Comma');
        await page.locator(`[aria-label="${here.theme}"] >> text=${here.dark}`).click();
        await page.locator(`[aria-label="${here.preset}"] >> text=${here.left}`).click();
        await page.selectOption('[data-testid=language]', chosen === 'en-US' ? 'en' : 'zh-CN');
        await waitFor(async () => (await page.getAttribute('html', 'lang')) === (chosen === 'en-US' ? 'en' : 'zh-CN'), 'the language');
        const port = z.port;

        // Quit, start again, and open the address the new run gives, as the user does.
        await page.close();
        z = await z.restart();
        assert.equal(z.port, port, 'the page is at the same address');
        page = await t.context.newPage();
        await page.goto(z.url);
        await page.waitForSelector('[data-testid=sidebar]');
        assert.equal(await page.getAttribute('html', 'lang'), chosen === 'en-US' ? 'en' : 'zh-CN');
        assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
        await page.keyboard.press('Control+Comma');
        const left = page.locator(`[aria-label="${there.preset}"] >> text=${there.left}`);
        assert.equal(await left.getAttribute('aria-pressed'), 'true');
        await shot(page, `road-settings-kept-${here.tag}`);
      } finally {
        await t.context.close();
        await z.stop();
      }
    });
  }

  for (const locale of ['en-US', 'zh-CN']) {
    it(`says at once that the program has gone, takes no mark, and comes back with it (${locale})`, async () => {
      let z = await startWorkspaceZephlin();
      const w = await openAnalysedProject(browser, { photos: 12, locale, home: z });
      const { page } = w;
      const texts = LANGS[locale];
      const handled = () => page.textContent('[data-testid=handled]');
      const keep = () => page.textContent('[data-testid=fp-count-keep]');
      const marks = () => Object.entries(JSON.parse(readFileSync(projectsFile(z.home), 'utf8')).projects.find((p) => p.id === PROJECT_ID).overrides);
      try {
        await page.click('[data-testid=photo-tile] >> nth=1');
        await page.keyboard.press('p');
        await waitFor(() => marks().length === 1, 'the first mark stored');
        const before = { handled: await handled(), keep: await keep() };
        await page.click('[data-testid=photo-tile] >> nth=2');
        // The knocks on the host's door the page has made when it says that the program has
        // gone: said at once is said on the socket's close, before the first knock.
        await page.evaluate(() => {
          const plain = window.fetch;
          window.zlKnocks = 0;
          window.fetch = (input, init) => {
            if (String(input instanceof Request ? input.url : input).includes('/hello')) window.zlKnocks += 1;
            return plain(input, init);
          };
          new MutationObserver((_, watch) => {
            if (!document.querySelector('[data-testid=link-lost]')) return;
            window.zlKnocksWhenLost = window.zlKnocks;
            watch.disconnect();
          }).observe(document.body, { childList: true, subtree: true });
        });

        z.signal('SIGTERM');
        await z.exited;
        const lost = page.locator('[data-testid=link-lost]');
        await lost.waitFor();
        assert.equal(await page.evaluate(() => window.zlKnocksWhenLost), 0, 'said at once');
        assert.equal(await lost.locator('h2').textContent(), texts.lost);
        await page.keyboard.press('p');
        await page.keyboard.press('x');
        await settled(page);
        assert.deepEqual({ handled: await handled(), keep: await keep() }, before, 'nothing shown as done');
        await shot(page, `road-lost-${texts.tag}`);

        // The program starts again: the tab finds it by itself and shows what it kept, at the
        // new run's origin.
        const waitedOn = new URL(page.url()).origin;
        z = await z.restart();
        assert.notEqual(z.origin, waitedOn);
        await waitFor(() => new URL(page.url()).origin === z.origin, 'the tab at the new origin');
        await lost.waitFor({ state: 'detached' });
        await page.waitForSelector('[data-testid=open-project][data-phase=done]');
        await waitFor(async () => (await handled()) === before.handled, 'what was kept');
        assert.equal(await keep(), before.keep);
        assert.equal(marks().length, 1);
        await shot(page, `road-back-${texts.tag}`);
        // And it takes marks again.
        await page.click('[data-testid=photo-tile] >> nth=2');
        await page.keyboard.press('p');
        await waitFor(() => marks().length === 2, 'the mark after the return');
        assert.deepEqual(w.errors, []);
      } finally {
        await w.context.close();
        await z.stop();
      }
    });
  }
});
