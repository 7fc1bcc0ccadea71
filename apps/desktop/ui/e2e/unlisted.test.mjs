// A folder that cannot be read, in Chromium against the real zephlin, in English and in
// Chinese: one that only root may open, with zephlin running as another account, and a share
// whose connection is gone or whose disk fails when its folder is listed. Its project's card
// and its workspace say why, not that the folder is empty; the workspace's line of a folder
// below the project's, beside photos it could read, closes.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { handToNobody, launchBrowser, openPage, startZephlin } from './harness.mjs';
import { writeLargeJpeg } from './media.mjs';
import { dataDir, project, projectsFile, shot } from './seeded.mjs';
import { mountFailingShare } from './stalled.mjs';

// Linux's error numbers for a share whose connection is gone and for an input/output error.
const ENOTCONN = 107;
const EIO = 5;

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const TEXTS = {
  'en-US': {
    card: (reason) => `Can’t read a folder: ${reason}`,
    line: (folder, reason) => `Can’t read the folder ${folder}: ${reason}. Its photos are left out until it can be read.`,
    denied: 'permission denied',
    notConnected: 'the share is not connected',
    io: 'input/output error',
  },
  'zh-CN': {
    card: (reason) => `有文件夹读不了：${reason}`,
    line: (folder, reason) => `读不了文件夹 ${folder}：${reason}。能读取之前，里面的照片不算在内。`,
    denied: '没有权限',
    notConnected: '共享没有连接',
    io: '输入/输出错误',
  },
};

// Writes the projects file; each project has one folder.
function seed(home, folders) {
  mkdirSync(dataDir(home), { recursive: true });
  writeFileSync(
    projectsFile(home),
    JSON.stringify({ projects: folders.map(([id, name, folder]) => project(id, name, { folders: [folder], count: 0 })), activeId: null }),
  );
}

// Opens the home, checks the first card's line, opens that project and checks its line.
async function cardThenWorkspace(page, say, folder, reason, name) {
  await page.waitForSelector('[data-testid=sidebar]');
  const cards = page.locator('[data-testid=project-card]');
  const told = cards.nth(0).locator('[data-testid=card-unlisted]');
  await told.waitFor();
  assert.equal(await told.textContent(), say.card(reason));
  assert.equal(await cards.nth(0).locator('.card-cover').textContent(), '');
  assert.equal(await cards.nth(1).locator('[data-testid=card-unlisted]').count(), 0);
  await shot(page, `${name}-home`);

  await cards.nth(0).locator('.card-cover').click();
  const line = page.locator('[data-testid=unlisted]');
  await line.waitFor();
  assert.equal(await line.locator('span').textContent(), say.line(folder, reason));
  assert.equal(await page.locator('[data-testid=error-line]').count(), 0, 'told as an empty folder too');
  await shot(page, `${name}-project`);
}

describe('a folder that cannot be read', () => {
  for (const locale of ['en-US', 'zh-CN']) {
    const say = TEXTS[locale];

    it(`says on the card and in the project that a folder only root may open cannot be read (${locale})`, async () => {
      const z = await startZephlin({}, null, { nobody: true });
      const closed = join(z.home, 'Pictures', 'closed');
      const open = join(z.home, 'Pictures', 'open');
      for (const folder of [closed, open]) mkdirSync(folder, { recursive: true });
      for (let i = 1; i <= 5; i += 1) writeFileSync(join(closed, `IMG_${i}.jpg`), Buffer.alloc(9000, 1));
      seed(z.home, [
        ['pc', 'Closed', closed],
        ['po', 'Open', open],
      ]);
      handToNobody(join(z.home, 'data'));
      handToNobody(open);
      // Only root may open the folder of five photos.
      chmodSync(closed, 0o700);
      const t = await openPage(browser, z.url, { locale });
      try {
        await cardThenWorkspace(t.page, say, closed, say.denied, `unlisted-denied-${locale}`);
        assert.deepEqual(t.errors, []);
      } finally {
        await t.context.close();
        await z.stop();
      }
    });

    it(`says on the card and in the project that a share's folder cannot be listed, and why (${locale})`, async (ctx) => {
      const [errno, reason] = locale === 'en-US' ? [ENOTCONN, say.notConnected] : [EIO, say.io];
      const z = await startZephlin();
      const share = await mountFailingShare(join(z.home, 'Share'), errno);
      if (share.why) {
        await z.stop();
        return ctx.skip(share.why);
      }
      const here = join(z.home, 'Pictures', 'here');
      mkdirSync(here, { recursive: true });
      seed(z.home, [
        ['ps', 'On the share', share.path],
        ['ph', 'Here', here],
      ]);
      const t = await openPage(browser, z.url, { locale });
      try {
        await cardThenWorkspace(t.page, say, share.path, reason, `unlisted-share-${locale}`);
        assert.deepEqual(t.errors, []);
      } finally {
        await t.context.close();
        await share.stop();
        await z.stop();
      }
    });
  }

  it('closes the line of a folder below the project that cannot be read, beside the photos it could (en-US)', async () => {
    const say = TEXTS['en-US'];
    const z = await startZephlin({}, null, { nobody: true });
    const top = join(z.home, 'Pictures', 'trip');
    const closed = join(top, 'private');
    mkdirSync(top, { recursive: true });
    writeLargeJpeg(join(top, 'IMG_1.jpg'), 640, 480);
    seed(z.home, [['pt', 'Trip', top]]);
    handToNobody(join(z.home, 'data'));
    handToNobody(top);
    // The folder below, of one photo, only root may open.
    mkdirSync(closed);
    writeLargeJpeg(join(closed, 'IMG_2.jpg'), 640, 480);
    chmodSync(closed, 0o700);
    const t = await openPage(browser, z.url, { locale: 'en-US' });
    const { page } = t;
    try {
      await page.locator('[data-testid=project-card] .card-cover').click();
      await page.locator('[data-testid=open-project][data-phase=ready]').waitFor();
      const line = page.locator('[data-testid=unlisted]');
      await line.waitFor();
      assert.equal(await line.locator('span').textContent(), say.line(closed, say.denied));
      await shot(page, 'unlisted-below-en-US');
      await line.locator('button', { hasText: '×' }).click();
      await line.waitFor({ state: 'detached' });
      assert.equal(await page.locator('[data-testid=open-project]').getAttribute('data-phase'), 'ready');
      // The folder is still told on the card.
      await page.locator('button.link', { hasText: 'All projects' }).click();
      assert.equal(await page.locator('[data-testid=card-unlisted]').textContent(), say.card(say.denied));
      assert.deepEqual(t.errors, []);
    } finally {
      await t.context.close();
      await z.stop();
    }
  });
});
