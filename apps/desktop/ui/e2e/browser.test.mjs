// The page in a browser, where the window's menu and dialogs do not exist: the menu's
// shortcuts, folder and file choices as prompts that ask a question and check the typed
// path, the ready screen's collage asking only for what it may load, and a build without
// a release feed that asks for no update and links nowhere.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPage, outDir, settled, startZephlin, waitFor } from './harness.mjs';
import { makeShoot, openAnalysedProject } from './workspace.mjs';

let browser;
const outside = mkdtempSync(join(tmpdir(), 'zl-outside-'));

before(async () => {
  browser = await launchBrowser();
  // Photos outside the home: the file scope lets the page load their thumbnails, not them.
  makeShoot(join(outside, 'Harbour'), 4, 2);
});

after(async () => {
  await browser?.close();
  rmSync(outside, { recursive: true, force: true });
});

// A program of its own for each test: its opening address works once.
async function opened(options) {
  const z = await startZephlin();
  const t = await openPage(browser, z.url, options);
  return { ...t, z, close: async () => (await t.context.close(), await z.stop()) };
}

// Answers the page's prompts in order; each entry is a text to type, true to accept a
// confirm, or null to dismiss. Every dialog's message is kept.
function answering(page) {
  const asked = [];
  const answers = [];
  page.on('dialog', (d) => {
    asked.push({ type: d.type(), message: d.message(), value: d.defaultValue() });
    const a = answers.length ? answers.shift() : null;
    if (a === null || a === false) return d.dismiss();
    return d.type() === 'prompt' ? d.accept(String(a)) : d.accept();
  });
  return { asked, answers };
}

describe('the page in a browser', () => {
  it('gives the menu shortcuts, asks every choice as a question and refuses a path that is not there', async () => {
    const t = await opened();
    const { page, sent, z } = t;
    const { asked, answers } = answering(page);
    const forbidden = [];
    page.on('response', (r) => r.status() === 403 && forbidden.push(r.url()));
    try {
      await page.waitForSelector('[data-testid=sidebar]');
      await page.keyboard.press('Control+Comma');
      await page.locator('[data-testid=settings]').waitFor();
      assert.equal(await page.locator('[data-module=settings]').isVisible(), true);

      // A typo is refused with the reason and asked again; "~" is the home.
      answers.push('~/Pictures/Harbor', `${outside}/Harbour`);
      await page.keyboard.press('Control+o');
      await waitFor(() => asked.length === 2, 'the second question');
      assert.deepEqual(asked[0], { type: 'prompt', message: 'Where is the project folder?', value: '' });
      assert.equal(asked[1].message, `Nothing is at ${z.home}/Pictures/Harbor. Check the spelling, or type the whole path.\n\nWhere is the project folder?`);
      assert.equal(asked[1].value, '~/Pictures/Harbor');
      await page.waitForSelector('[data-testid=open-project][data-phase=ready]');
      assert.deepEqual(sent.find((m) => m.cmd === 'probe_folder').args.dirs, [`${outside}/Harbour`]);
      assert.ok(!sent.some((m) => m.cmd === 'probe_folder' && m.args.dirs.some((d) => d.includes('Harbor'))));

      // The collage shows the thumbnails, never the originals it may not load.
      const collage = page.locator('[data-testid=ready-stage] .collage img');
      await waitFor(async () => (await collage.count()) === 3, 'the collage');
      for (const src of await collage.evaluateAll((els) => els.map((e) => e.getAttribute('src')))) {
        assert.match(src, /^\/asset\/.*\/thumbs\//);
      }
      await waitFor(() => collage.evaluateAll((els) => els.every((e) => e.complete && e.naturalWidth > 0)), 'the thumbnails shown');
      assert.deepEqual(forbidden, []);
      await waitFor(async () => (await page.textContent('[data-testid=ready-count]')) === '4', 'the count');
      await page.screenshot({ path: join(outDir, 'browser-ready.png') });

      // Adding a folder asks its own question.
      answers.push(null);
      await page.locator('[data-testid=ready-stage] button', { hasText: 'Add folder…' }).click();
      await waitFor(() => asked.length === 3, 'the add-folder question');
      assert.equal(asked[2].message, 'Which folder should join this project?');
      // A file is not a folder.
      answers.push(`${outside}/Harbour/IMG_0000.jpg`, null);
      await page.keyboard.press('Control+o');
      await waitFor(() => asked.length === 5, 'the refusal');
      assert.match(asked[4].message, /IMG_0000\.jpg is a file, not a folder\.\n\nWhere is the project folder\?$/);
    } finally {
      await t.close();
    }
  });

  it('saves a bare file name into the download folder, saying where first', async () => {
    const t = await opened();
    const { page, z } = t;
    const { asked, answers } = answering(page);
    try {
      await page.waitForSelector('[data-testid=sidebar]');
      await page.keyboard.press('Control+Comma');
      const about = page.locator('#sec-about');
      await about.scrollIntoViewIfNeeded();
      answers.push('report.txt', true);
      await about.locator('[data-testid=diag-export]').click();
      const out = join(z.home, 'Downloads', 'report.txt');
      await waitFor(async () => (await about.locator('[data-testid=diagnostics] [data-role=desc]').textContent()) === `Written to ${out}`, 'the report written');
      assert.deepEqual(asked.map((a) => [a.type, a.message]), [
        ['prompt', 'Where should the diagnostics report be saved?'],
        ['confirm', `Save as ${out}?`],
      ]);
      assert.ok(readFileSync(out, 'utf8').length > 0);

      // The taste file's choices ask theirs; one that is not there is refused.
      const taste = page.locator('[data-testid=taste]');
      await taste.scrollIntoViewIfNeeded();
      answers.push('~/nothing.json', null);
      await taste.locator('[data-testid=taste-import]').click();
      await waitFor(() => asked.length === 4, 'the import questions');
      assert.equal(asked[2].message, 'Which taste file should be imported?');
      assert.equal(asked[3].message, `Nothing is at ${z.home}/nothing.json. Check the spelling, or type the whole path.\n\nWhich taste file should be imported?`);
      answers.push(null);
      await taste.locator('[data-testid=taste-export]').click();
      await waitFor(() => asked.length === 5, 'the export question');
      assert.equal(asked[4].message, 'Where should the taste file be saved?');
      assert.ok(!existsSync(join(z.home, 'zephlin-taste.json')));
    } finally {
      await t.close();
    }
  });

  it('offers no re-rank until the taste has what it needs to move a score', async () => {
    const w = await openAnalysedProject(browser, { photos: 20 });
    const { page, sent, received } = w;
    try {
      const rerank = page.locator('[data-testid=cull-toolbar] button', { hasText: 'Re-rank with new taste' });
      await page.click('[data-testid=photo-tile] >> nth=0');
      await page.keyboard.press('p');
      const label = await waitFor(() => sent.find((m) => m.cmd === 'record_label'), 'the label');
      const answer = await waitFor(() => received.find((m) => m.id === label.id), 'its answer');
      assert.equal(answer.ok.keeps, 1);
      // One kept photo teaches nothing yet: there is nothing to re-rank with, once the page has
      // drawn what the answer told it.
      await settled(page);
      assert.equal(await rerank.count(), 0);
    } finally {
      await w.close();
    }
  });

  for (const [locale, row] of [
    ['en-US', 'Updates are not available in this build.'],
    ['zh-CN', '这个版本不提供更新。'],
  ]) {
    it(`asks for no update and shows no link without a release feed (${locale})`, async () => {
      // The page's clock is the test's: it is run past the automatic check's moment below.
      const t = await opened({ locale, prepare: (context) => context.clock.install() });
      const { page, sent, received } = t;
      try {
        await page.waitForSelector('[data-testid=sidebar]');
        await page.keyboard.press('Control+Comma');
        const about = page.locator('#sec-about');
        await about.scrollIntoViewIfNeeded();
        await waitFor(async () => (await page.locator('[data-testid=update-status]').textContent()) === row, 'the row');
        assert.equal(await about.locator('[data-testid=update-check]').count(), 0);
        assert.equal(await about.locator('[role=switch]').count(), 0);
        assert.equal(await about.locator('button.link').count(), 0);
        const asked = sent.find((m) => m.cmd === 'update_available');
        assert.deepEqual(received.find((m) => m.id === asked.id), { id: asked.id, ok: false });
        // Past the moment the automatic check would have run (6 s after the start), by the
        // page's own clock.
        await page.clock.runFor(7500);
        await settled(page);
        assert.ok(!sent.some((m) => m.cmd === 'update_check'));
        await page.screenshot({ path: join(outDir, `browser-about-${locale}.png`) });
      } finally {
        await t.close();
      }
    });
  }
});
