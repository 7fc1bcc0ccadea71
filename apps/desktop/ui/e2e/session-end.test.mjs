// A mark made just before the page's session ends, in Chromium against the real zephlin: the
// tab's spent address used again within a tenth of a second, and the program killed 40–100 ms
// after the mark, before it answers the mark's save. The mark reaches projects.json, and the page never speaks
// of the disk while only the program is down, in the page's language throughout.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { CASE_LIMIT, launchBrowser, waitFor } from './harness.mjs';
import { projectsFile, shot } from './seeded.mjs';
import { PROJECT_ID, openAnalysedProject } from './workspace.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const marks = (home) => {
  try {
    return JSON.parse(readFileSync(projectsFile(home), 'utf8')).projects.find((p) => p.id === PROJECT_ID).overrides;
  } catch {
    return {};
  }
};

// The page's texts in Chinese hold no English words but the program's name and file names.
function assertChinese(text) {
  assert.doesNotMatch(text.replace(/Zephlin|zephlin|IMG_\d+\.jpg|open-\d+\.html|xdg-open/g, ''), /[A-Za-z]{3,}/, text);
}

// What the page says of a save that did not reach the disk, anywhere on it.
const DISK = /disk|磁盘/;

// The page sends one save at a time: one still out when the program is stopped would hold the
// mark's save back, so a test that stops the program marks only once every save is answered.
const savesAnswered = (w) =>
  w.sent.filter((m) => m.cmd === 'projects_save').every((m) => w.received.some((r) => r.id === m.id && !('event' in r)));

describe('a mark just before the session ends', () => {
  for (const locale of ['en-US', 'zh-CN']) {
    it(`is saved before the session ends when the tab's spent address is used again at once (${locale})`, { timeout: CASE_LIMIT }, async () => {
      const w = await openAnalysedProject(browser, { photos: 12, locale });
      const { page, z } = w;
      try {
        assert.deepEqual(marks(z.home), {});
        await page.click('[data-testid=photo-tile] >> nth=1');
        await page.keyboard.press('r');
        // Elsewhere: not this tab, not even this browser. The mark's save begins 300 ms after the
        // mark; on a busy machine it may have gone out before this, and the mark is kept all
        // the same.
        const used = fetch(z.url, { redirect: 'manual' });
        assert.equal((await used).status, 401);
        const ended = page.locator('[data-testid=link-ended]');
        await ended.waitFor();
        await waitFor(() => Object.values(marks(z.home)).join() === 'review', 'the mark in projects.json');
        assert.equal(await page.locator('[data-testid=save-error]').count(), 0);
        assert.equal(await ended.locator('[data-role=refused]').count(), 0, 'nothing is called lost');
        assert.doesNotMatch(await page.evaluate(() => document.body.innerText), DISK);
        if (locale === 'zh-CN') assertChinese(await ended.textContent());
        await shot(page, `session-end-spent-${locale}`);
        assert.deepEqual(w.errors, []);
      } finally {
        await w.close();
      }
    });
  }

  for (const [locale, ms] of [
    ['en-US', 40],
    ['zh-CN', 100],
  ]) {
    it(`says only that the program is down when it is killed ${ms} ms after a mark with its save unanswered, and keeps the mark (${locale})`, { timeout: CASE_LIMIT }, async () => {
      const w = await openAnalysedProject(browser, { photos: 12, locale });
      const { page } = w;
      let z = w.z;
      try {
        const markSent = () => w.sent.some((m) => m.cmd === 'projects_save' && m.args.json.includes('"review"'));
        await waitFor(() => savesAnswered(w), "the page's earlier saves answered");
        await page.click('[data-testid=photo-tile] >> nth=2');
        await page.keyboard.press('r');
        await page.waitForTimeout(ms);
        // Stopped, the program takes the save the page sends and never answers it; then it dies.
        z.signal('SIGSTOP');
        await waitFor(markSent, 'the save of the mark sent');
        z.signal('SIGKILL');
        await z.exited;
        const lost = page.locator('[data-testid=link-lost]');
        await lost.waitFor();
        assert.equal(await page.locator('[data-testid=save-error]').count(), 0);
        const body = await page.evaluate(() => document.body.innerText);
        assert.doesNotMatch(body, DISK);
        if (locale === 'zh-CN') assertChinese(await lost.textContent());
        await shot(page, `session-end-down-${locale}`);

        // Back: the mark reaches projects.json (or was there already), and the page shows it.
        let loads = 0;
        page.on('load', () => (loads += 1));
        z = await z.restart();
        await waitFor(() => loads > 0, 'the page loaded anew');
        await page.waitForSelector('[data-testid=photo-tile]');
        await waitFor(() => Object.values(marks(z.home)).join() === 'review', 'the mark in projects.json');
        assert.equal(await page.locator('[data-link]').count(), 0);
        assert.equal(await page.locator('[data-testid=save-error]').count(), 0);
      } finally {
        await w.context.close();
        await z.stop();
      }
    });
  }

  for (const [locale, told] of [
    ['en-US', 'Zephlin stopped before it said whether it kept your last change on this page, so it may not have: IMG_0003.jpg (Reject).'],
    ['zh-CN', 'Zephlin 还没说是否存下了这个页面上你最后的修改就停了，所以它可能没有存下：IMG_0003.jpg（淘汰）。'],
  ]) {
    it(`says which change it could not save when another tab took Zephlin while it was down, and does not load anew over it (${locale})`, { timeout: CASE_LIMIT }, async () => {
      const w = await openAnalysedProject(browser, { photos: 12, locale });
      const { page } = w;
      let z = w.z;
      const elsewhere = await browser.newContext({ locale });
      try {
        const markSent = () => w.sent.some((m) => m.cmd === 'projects_save' && m.args.json.includes('"reject"'));
        await waitFor(() => savesAnswered(w), "the page's earlier saves answered");
        await page.click('[data-testid=photo-tile] >> nth=3');
        await page.keyboard.press('x');
        z.signal('SIGSTOP');
        await waitFor(markSent, 'the save of the mark sent');
        z.signal('SIGKILL');
        await z.exited;
        await page.locator('[data-testid=link-lost]').waitFor();
        // Its knocks go unanswered until another browser has opened the file and taken Zephlin.
        await page.route('**/hello?*', (r) => r.abort());
        z = await z.restart();
        const other = await elsewhere.newPage();
        await other.goto(pathToFileURL(z.openFile).href);
        await other.waitForSelector('[data-testid=sidebar]');
        let loads = 0;
        page.on('load', () => (loads += 1));
        await page.unroute('**/hello?*');
        const replaced = page.locator('[data-testid=link-replaced]');
        await replaced.waitFor();
        assert.equal(await replaced.locator('[data-role=refused]').textContent(), told);
        assert.equal(loads, 0, 'not loaded anew over what it could not save');
        assert.deepEqual(marks(z.home), {});
        if (locale === 'zh-CN') assertChinese(await replaced.textContent());
        await shot(page, `session-end-replaced-unsaved-${locale}`);
      } finally {
        await elsewhere.close();
        await w.context.close();
        await z.stop();
      }
    });
  }
});
