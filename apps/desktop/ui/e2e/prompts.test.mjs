// The browser's prompt for a place to write, in Chromium against the real zephlin, in
// English and in Chinese: a file that is there is replaced only when the user says so, as
// a save dialog asks, and a folder to write into that is not there yet is made once the
// user agrees.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openPage, settled, startZephlin, waitFor } from './harness.mjs';
import { openAnalysedProject, startWorkspaceZephlin } from './workspace.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const TEXTS = {
  'en-US': {
    diag: 'Where should the diagnostics report be saved?',
    taste: 'Where should the taste file be saved?',
    copies: 'Where should the copies go?',
    replace: (p) => `${p} already exists. Replace it?`,
    create: (p) => `${p} is not there yet. Create this folder?`,
    exported: (n) => `Exported ${n} photos`,
  },
  'zh-CN': {
    diag: '诊断报告存到哪里？',
    taste: '口味文件存到哪里？',
    copies: '副本放到哪里？',
    replace: (p) => `${p} 已经存在。要替换它吗？`,
    create: (p) => `${p} 还不存在。要新建这个文件夹吗？`,
  },
};

// Answers the page's dialogs in order; each entry is a text to type, true to accept a
// confirm, or null to dismiss. Every dialog's type and message is kept.
function answering(page) {
  const asked = [];
  const answers = [];
  page.on('dialog', (d) => {
    asked.push([d.type(), d.message()]);
    const a = answers.length ? answers.shift() : null;
    if (a === null || a === false) return d.dismiss();
    return d.type() === 'prompt' ? d.accept(String(a)) : d.accept();
  });
  return { asked, answers };
}

describe('places to write, typed in a browser', () => {
  for (const locale of ['en-US', 'zh-CN']) {
    it(`asks before a report or a taste file replaces a file that is there (${locale})`, async () => {
      const z = await startZephlin();
      const t = await openPage(browser, z.url, { locale });
      const { page } = t;
      const { asked, answers } = answering(page);
      const say = TEXTS[locale];
      const photo = join(z.home, 'Pictures', 'shoot', 'IMG_0001.jpg');
      mkdirSync(join(z.home, 'Pictures', 'shoot'), { recursive: true });
      writeFileSync(photo, 'the photo');
      try {
        await page.waitForSelector('[data-testid=sidebar]');
        await page.keyboard.press('Control+Comma');
        const about = page.locator('#sec-about');
        await about.scrollIntoViewIfNeeded();
        // No: the question comes again, and a cancel there leaves the photo as it was.
        answers.push('~/Pictures/shoot/IMG_0001.jpg', false, null);
        await about.locator('[data-testid=diag-export]').click();
        await waitFor(() => asked.length === 3, 'the questions');
        assert.deepEqual(asked, [
          ['prompt', say.diag],
          ['confirm', say.replace(photo)],
          ['prompt', say.diag],
        ]);
        await settled(page);
        assert.equal(readFileSync(photo, 'utf8'), 'the photo');

        // The taste file asks the same; yes replaces the file.
        const taste = page.locator('[data-testid=taste]');
        await taste.scrollIntoViewIfNeeded();
        answers.push('~/Pictures/shoot/IMG_0001.jpg', false, null);
        await taste.locator('[data-testid=taste-export]').click();
        await waitFor(() => asked.length === 6, 'the taste questions');
        assert.deepEqual(asked.slice(3), [
          ['prompt', say.taste],
          ['confirm', say.replace(photo)],
          ['prompt', say.taste],
        ]);
        assert.equal(readFileSync(photo, 'utf8'), 'the photo');
        answers.push('~/Pictures/shoot/IMG_0001.jpg', true);
        await taste.locator('[data-testid=taste-export]').click();
        await waitFor(() => readFileSync(photo, 'utf8').includes('zephlin-taste/1'), 'the taste file written over the photo');
        assert.equal(asked.length, 8);
        assert.deepEqual(t.errors, []);
      } finally {
        await t.context.close();
        await z.stop();
      }
    });
  }

  it('makes the folder the copies go to once the user agrees (en-US, zh-CN)', async () => {
    const z = await startWorkspaceZephlin();
    const w = await openAnalysedProject(browser, { photos: 8, home: z });
    const { page } = w;
    const { asked, answers } = answering(page);
    try {
      for (const [locale, lang, tag] of [
        ['en-US', 'en', 'en1'],
        ['zh-CN', 'zh-CN', 'zh1'],
      ]) {
        const say = TEXTS[locale];
        await page.evaluate((l) => localStorage.setItem('zl.lang', l), lang);
        await page.reload();
        await page.waitForSelector('[data-testid=open-project][data-phase=done]');
        await page.waitForSelector('[data-testid=photo-tile]');
        const dest = join(z.home, 'Pictures', 'exports', `export-${tag}`);
        asked.length = 0;
        // Said no once: nothing is made and the question comes again.
        answers.push(`~/Pictures/exports/export-${tag}`, false, `~/Pictures/exports/export-${tag}`, true);
        await page.click('[data-testid=organize-button]');
        await page.click('[data-testid=organize-export]');
        await page.waitForSelector('[data-testid=export-dialog]');
        assert.deepEqual(asked, [
          ['prompt', say.copies],
          ['confirm', say.create(dest)],
          ['prompt', say.copies],
          ['confirm', say.create(dest)],
        ]);
        assert.equal(await page.textContent('[data-testid=export-dest]'), dest);
        await page.click('[data-testid=export-go]');
        await page.waitForSelector('[data-testid=export-result]');
        const copied = readdirSync(dest).filter((n) => n.endsWith('.jpg'));
        assert.ok(copied.length > 0, 'the copies are in the new folder');
        if (say.exported) assert.equal(await page.textContent('[data-testid=export-result] p'), say.exported(copied.length));
        await page.keyboard.press('Escape');
      }
      assert.deepEqual(w.errors, []);
    } finally {
      await w.context.close();
      await z.stop();
    }
  });
});
