// A share that stops answering, in Chromium against the real zephlin, in English and in
// Chinese: a folder on it chosen or dropped for a new project is told within a few seconds,
// naming the share, and its look's answer when the share is back asks and opens nothing more;
// a project on it says on its card and in its workspace that the share does not answer.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openPage, startZephlin, waitFor } from './harness.mjs';
import { dataDir, project, projectsFile, shot } from './seeded.mjs';
import { mountStalledShare } from './stalled.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const TEXTS = {
  'en-US': {
    question: 'Where is the project folder?',
    stalled: (share) => `The share ${share} does not answer. Try again once it answers.`,
    unreachable: 'Folder not reachable: drive unplugged or share offline?',
  },
  'zh-CN': {
    question: '项目文件夹在哪里？',
    stalled: (share) => `共享 ${share} 没有响应。等它恢复后再试。`,
    unreachable: '文件夹无法访问：硬盘已拔出或共享已离线？',
  },
};

// The page's dialogs, answered in order (a text to type, or null to dismiss), each kept with
// its type, its message and when it opened.
function answering(page) {
  const asked = [];
  const answers = [];
  page.on('dialog', (d) => {
    asked.push({ type: d.type(), message: d.message(), at: Date.now() });
    const a = answers.length ? answers.shift() : null;
    return a === null ? d.dismiss() : d.accept(String(a));
  });
  return { asked, answers };
}

// A look at the path from the page, answered once the share answers it.
const look = (page, path) =>
  page.evaluate(async (p) => (await fetch('/invoke/dropped_folders', { method: 'POST', body: JSON.stringify({ paths: [p] }) })).json(), path);

describe('a share that does not answer', () => {
  for (const locale of ['en-US', 'zh-CN']) {
    const say = TEXTS[locale];

    it(`tells within a few seconds that a new project's folder is on a share that does not answer, and asks nothing later (${locale})`, async (ctx) => {
      const z = await startZephlin();
      const share = await mountStalledShare(join(z.home, 'Share'));
      if (share.why) {
        await z.stop();
        return ctx.skip(share.why);
      }
      const t = await openPage(browser, z.url, { locale });
      const { page } = t;
      const { asked, answers } = answering(page);
      try {
        await page.waitForSelector('[data-testid=sidebar]');
        // A folder inside the share, whose lookup the share holds.
        answers.push('~/Share/Trip/Shoot 2026-12-14', null);
        await page.click('[data-testid=culling] button.primary');
        await waitFor(() => asked.length === 2, 'the question again, with the reason', 15_000);
        assert.deepEqual(
          asked.map(({ type, message }) => [type, message]),
          [
            ['prompt', say.question],
            ['prompt', `${say.stalled(share.path)}\n\n${say.question}`],
          ],
        );
        assert.ok(asked[1].at - asked[0].at < 8000, `told after ${asked[1].at - asked[0].at} ms`);
        assert.ok(share.held() >= 1, 'the look never reached the share');

        // The share answers: the look's own answer, that the name is a file, asks nothing.
        share.release();
        assert.deepEqual(await look(page, join(share.path, 'Trip', 'Shoot 2026-12-14')), { ok: [] });
        await page.waitForTimeout(500);
        assert.equal(asked.length, 2, JSON.stringify(asked.slice(2)));
        assert.equal(await page.locator('[data-testid=project-card]').count(), 0);
        assert.deepEqual(t.errors, []);
      } finally {
        await t.context.close();
        await share.stop();
        await z.stop();
      }
    });

    it(`tells within a few seconds that a folder dropped from a share that does not answer cannot be read, and opens nothing later (${locale})`, async (ctx) => {
      const z = await startZephlin();
      const share = await mountStalledShare(join(z.home, 'Share'));
      if (share.why) {
        await z.stop();
        return ctx.skip(share.why);
      }
      // The window's host turns a drop into the "drag-*" events; here they reach the page over
      // its own WebSocket, as they would from the host.
      let socket;
      const t = await openPage(browser, z.url, {
        locale,
        prepare: (context) =>
          context.routeWebSocket(/\/ws$/, (ws) => {
            ws.connectToServer();
            socket = ws;
          }),
      });
      const { page } = t;
      const event = (name, payload) => socket.send(JSON.stringify({ event: name, payload }));
      try {
        await page.waitForSelector('[data-testid=sidebar]');
        await waitFor(() => socket, "the page's socket");
        // A photo inside the share stands for its folder, whose lookup the share holds.
        const photo = join(share.path, 'Trip', 'IMG_1.jpg');
        event('drag-enter', { paths: [], position: { x: 300, y: 300 } });
        await page.waitForSelector('[data-testid=drop-overlay]');
        const dropped = Date.now();
        event('drag-drop', { paths: [photo], position: { x: 300, y: 300 } });
        const line = page.locator('[data-testid=drop-error]');
        await line.waitFor({ timeout: 15_000 });
        const after = Date.now() - dropped;
        assert.ok(after < 8000, `told after ${after} ms`);
        assert.equal(await line.locator('span').textContent(), say.stalled(share.path));
        assert.ok(share.held() >= 1, 'the look never reached the share');
        await shot(page, `stalled-share-drop-${locale}`);

        // The share answers: the dropped photo's folder is there now, yet the drop's own
        // answer opens no project.
        share.release();
        assert.deepEqual(await look(page, photo), { ok: [join(share.path, 'Trip')] });
        await page.waitForTimeout(500);
        assert.equal(await page.locator('[data-testid=open-project]').count(), 0);
        assert.equal(await page.locator('[data-testid=project-card]').count(), 0);
        await line.locator('button').click();
        await line.waitFor({ state: 'detached' });
        assert.deepEqual(t.errors, []);
      } finally {
        await t.context.close();
        await share.stop();
        await z.stop();
      }
    });

    it(`says on the card and in the project that its folder's share does not answer (${locale})`, async (ctx) => {
      const z = await startZephlin();
      const share = await mountStalledShare(join(z.home, 'Share'));
      if (share.why) {
        await z.stop();
        return ctx.skip(share.why);
      }
      const here = join(z.home, 'Pictures', 'here');
      mkdirSync(here, { recursive: true });
      mkdirSync(dataDir(z.home), { recursive: true });
      const away = join(share.path, 'Trip', 'Shoot');
      writeFileSync(
        projectsFile(z.home),
        JSON.stringify({
          projects: [project('pa', 'On the share', { folders: [away], count: 0 }), project('pb', 'Here', { folders: [here], count: 0 })],
          activeId: null,
        }),
      );
      const t = await openPage(browser, z.url, { locale });
      const { page } = t;
      try {
        await page.waitForSelector('[data-testid=sidebar]');
        const cards = page.locator('[data-testid=project-card]');
        await cards.nth(0).locator('[data-testid=card-unreachable]').waitFor({ timeout: 15_000 });
        assert.equal(await cards.nth(0).locator('[data-testid=card-unreachable]').textContent(), say.unreachable);
        // Not "No photos yet": nothing is known of the folder while the share does not answer.
        assert.equal(await cards.nth(0).locator('.card-cover').textContent(), '');
        assert.equal(await cards.nth(1).locator('[data-testid=card-unreachable]').count(), 0);
        await shot(page, `stalled-share-home-${locale}`);

        await cards.nth(0).locator('.card-cover').click();
        const line = page.locator('[data-testid=error-line]');
        await line.waitFor({ timeout: 15_000 });
        assert.equal(await line.locator('span').textContent(), say.stalled(share.path));
        await shot(page, `stalled-share-project-${locale}`);
        assert.deepEqual(t.errors, []);
      } finally {
        await t.context.close();
        share.release();
        await share.stop();
        await z.stop();
      }
    });
  }
});
