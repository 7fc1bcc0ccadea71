// The update store against a real release feed on loopback, through the real back end: a
// newer release found by the automatic check with its notes read as plain blocks, a feed
// with nothing newer, and a feed that is not there (silent when automatic, said when asked).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openPage, outDir, settled, startZephlin, waitFor } from './harness.mjs';
import { solidPng, startFeedServer } from './peers.mjs';

const appVersion = JSON.parse(readFileSync(new URL('../../config/app-config.json', import.meta.url), 'utf8')).version;

let server;
let browser;

before(async () => {
  server = await startFeedServer({ '/shot.png': { type: 'image/png', body: solidPng(240, 90, [40, 120, 200]) } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

function notes(base) {
  return [
    '## 更快的筛选',
    '- **快了一倍**的预览',
    '<!-- en -->',
    '## Faster culling',
    '- **Twice as fast** previews on large shoots',
    '* Works with <b>RAW</b> files',
    '',
    'A paragraph with <img src=x onerror="window.__pwned=1"> in it',
    'joins its next line.',
    '---',
    `![The new wall](${base}/shot.png)`,
    `![Gone](${base}/missing.png)`,
    '![Elsewhere](http://example.invalid/elsewhere.png)',
  ].join('\r\n');
}

// A program of its own (its opening address works once) on the test's feed, with the
// settings page open at its About section.
async function openAbout(opts) {
  const z = await startZephlin({ ZL_UPDATE_FEED: server.feed });
  const opened = await openPage(browser, z.url, opts);
  const { page } = opened;
  const close = async () => (await opened.context.close(), await z.stop());
  try {
    await page.waitForSelector('[data-testid=sidebar]');
    await page.locator('[data-testid=sidebar] button', { hasText: opts?.locale === 'zh-CN' ? '设置' : 'Settings' }).first().click();
    await page.locator('#sec-about').waitFor();
    await page.locator('#sec-about').scrollIntoViewIfNeeded();
  } catch (e) {
    await close();
    throw e;
  }
  const about = page.locator('#sec-about');
  return { ...opened, close, about, status: page.locator('[data-testid=update-status]') };
}

async function answerTo(sent, received, cmd) {
  const call = await waitFor(() => sent.find((m) => m.cmd === cmd), cmd);
  return waitFor(() => received.find((m) => m.id === call.id), `the answer to ${cmd}`);
}

describe('the update store', () => {
  it('finds a newer release by itself and shows its notes as text, never as markup', async () => {
    server.state.mode = 'feed';
    server.state.version = '9.0.0';
    server.state.notes = notes(server.base);
    server.state.asked = [];
    const { page, close, sent, received, errors, about, status } = await openAbout();
    try {
      // Nobody presses the button: the check a few seconds after start finds it.
      await waitFor(async () => /Version 9\.0\.0/.test((await status.textContent()) ?? ''), 'the update found');
      assert.equal(sent.filter((m) => m.cmd === 'update_check').length, 1);
      const answer = await answerTo(sent, received, 'update_check');
      assert.ok(!('error' in answer), JSON.stringify(answer));
      assert.equal(await status.locator('span').textContent(), `Version 9.0.0 is available (you have ${appVersion})`);
      assert.equal(await about.locator('[data-testid=update-install]').textContent(), 'Download and install');
      // The row lists the headings; the whole notes open in their dialog.
      assert.deepEqual(await about.locator('[data-testid=update-notes] li').allTextContents(), ['Faster culling']);
      await about.locator('text=See the full notes').click();
      const view = page.locator('[data-testid=notes-dialog] .notes');
      assert.deepEqual(await view.locator('h3').allTextContents(), ['Faster culling']);
      assert.deepEqual(await view.locator('li').allTextContents(), [
        'Twice as fast previews on large shoots',
        'Works with <b>RAW</b> files',
      ]);
      assert.deepEqual(await view.locator('strong').allTextContents(), ['Twice as fast']);
      assert.deepEqual(await view.locator('p').allTextContents(), [
        'A paragraph with <img src=x onerror="window.__pwned=1"> in it joins its next line.',
      ]);
      // The markup in the notes made no elements and ran nothing.
      assert.equal(await view.locator('b').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);

      // The loopback picture shows, the missing one is hidden, the one elsewhere was never asked for.
      await waitFor(async () => (await view.locator('img').count()) === 1, 'the broken picture hidden');
      const img = view.locator('img');
      assert.equal(await img.getAttribute('alt'), 'The new wall');
      assert.equal(await img.evaluate((el) => el.complete && el.naturalWidth), 240);
      assert.deepEqual(
        server.state.asked.filter((p) => p !== '/latest.json').sort(),
        ['/missing.png', '/shot.png'],
      );
      assert.deepEqual(errors, []);
      await settled(page);
      await page.screenshot({ path: join(outDir, 'update-found.png') });
      await page.keyboard.press('Escape');

      // The feed's archive is not there: the install says so and can be tried again.
      await about.locator('[data-testid=update-install]').click();
      await waitFor(async () => /^Not installed: /.test((await about.locator('.update-more .error-text').textContent().catch(() => '')) ?? ''), 'the install failure');
      assert.ok(sent.some((m) => m.cmd === 'update_install'));
      assert.ok(await about.locator('[data-testid=update-install]').isEnabled());
    } finally {
      await close();
    }

    // A Chinese page shows the part before the marker.
    const zh = await openAbout({ locale: 'zh-CN' });
    try {
      await waitFor(async () => /9\.0\.0/.test((await zh.status.textContent()) ?? ''), 'the update found (zh-CN)');
      assert.equal(await zh.status.locator('span').textContent(), `有新版本 9.0.0（当前 ${appVersion}）`);
      await zh.about.locator('text=查看完整说明').click();
      const view = zh.page.locator('[data-testid=notes-dialog] .notes');
      assert.deepEqual(await view.locator('h3').allTextContents(), ['更快的筛选']);
      assert.deepEqual(await view.locator('li').allTextContents(), ['快了一倍的预览']);
      assert.equal(await view.locator('img').count(), 0);
    } finally {
      await zh.close();
    }
  });

  it('says when this is the latest version, and fails only a check that was asked for', async () => {
    // The feed's version is this one: nothing newer.
    server.state.mode = 'feed';
    server.state.version = appVersion;
    server.state.notes = notes(server.base);
    const latest = await openAbout();
    try {
      const button = latest.page.locator('[data-testid=update-check]');
      await button.click();
      await waitFor(async () => (await latest.status.textContent()) === 'You have the latest version.', 'the latest');
      const answer = await answerTo(latest.sent, latest.received, 'update_check');
      assert.deepEqual(answer, { id: answer.id, ok: null });
      assert.equal(await button.textContent(), 'Just checked');
      assert.ok(await button.isDisabled());
      assert.equal(await latest.about.locator('[data-testid=update-notes]').count(), 0);
      assert.equal(await latest.about.locator('[data-testid=update-install]').count(), 0);
    } finally {
      await latest.close();
    }

    // No feed at the address: the automatic check says nothing.
    server.state.mode = 'missing';
    const quiet = await openAbout();
    try {
      const answer = await answerTo(quiet.sent, quiet.received, 'update_check');
      assert.match(JSON.stringify(answer.error), /HTTP 404/);
      await settled(quiet.page);
      assert.equal(await quiet.status.textContent(), 'New versions are published on GitHub Releases; you can also ask right now.');
      assert.equal(await quiet.about.locator('.error-text').count(), 0);
    } finally {
      await quiet.close();
    }

    // The same asked for by the button says it could not check.
    const asked = await openAbout();
    try {
      await asked.page.locator('[data-testid=update-check]').click();
      await waitFor(
        async () => (await asked.status.textContent()) === 'Could not check just now (offline, or GitHub is unreachable). Try again later.',
        'the failure',
      );
      assert.equal(await asked.status.locator('.error-text').count(), 1);
      assert.equal(await asked.about.locator('[data-testid=update-notes]').count(), 0);
    } finally {
      await asked.close();
    }
  });
});
