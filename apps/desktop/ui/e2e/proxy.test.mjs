// The manual proxy of the settings page through a real forward proxy on loopback: the model
// pack and the release feed live at a test host name that only the proxy can reach, so a
// download and an update check work through it (the pack row counting up its percentage as
// the file drips in) and fail cleanly without it. Loopback and private addresses never go
// through a proxy, hence the name.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPage, outDir, startZephlin, waitFor } from './harness.mjs';
import { startFeedServer, startForwardProxy, startModelServer } from './peers.mjs';
import { shot } from './seeded.mjs';

const FILE = 'face_recognition_sface_2021dec.onnx';
const HOST = 'packs.zephlin.test';
const appVersion = JSON.parse(readFileSync(new URL('../../config/app-config.json', import.meta.url), 'utf8')).version;

let dir;
let files;
let feed;
let proxy;
let browser;
let z;
let t;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'zl-e2e-proxy-'));
  files = await startModelServer(FILE, 3_000_000);
  feed = await startFeedServer({}, { host: HOST });
  feed.state.version = appVersion;
  proxy = await startForwardProxy({ [HOST]: '127.0.0.1' });
  browser = await launchBrowser();
  z = await startZephlin({ ZL_MODEL_CATALOGUE: files.catalogue(dir, { host: HOST }), ZL_UPDATE_FEED: feed.feed });
  // The automatic check 6 s after start would rest the button for a minute whenever the
  // download outlasts those 6 s, as on a busy machine: the checks here are the user's own.
  const manualOnly = (ctx) =>
    ctx.addInitScript(() => localStorage.setItem('zl.settings', JSON.stringify({ ...JSON.parse(localStorage.getItem('zl.settings') ?? '{}'), autoUpdate: false })));
  t = await openPage(browser, z.url, { prepare: manualOnly });
  await t.page.waitForSelector('[data-testid=sidebar]');
});

after(async () => {
  await t?.context.close();
  await z?.stop();
  await browser?.close();
  await Promise.all([files?.close(), feed?.close(), proxy?.close()]);
  rmSync(dir, { recursive: true, force: true });
});

const row = (testId) => t.page.locator(`[data-testid=${testId}]`);

async function openSettings() {
  await t.page.locator('[data-testid=sidebar] button').last().click();
  await row('proxy').waitFor();
}

// Sets the manual proxy, or (null) follows the system again.
async function setProxy(address) {
  await row('proxy').scrollIntoViewIfNeeded();
  await row('proxy').locator('button').click();
  const dialog = t.page.locator('[data-testid=proxy-dialog]');
  if (address) {
    await dialog.locator('input').fill(address);
    await dialog.locator('button.primary').click();
  } else {
    await dialog.locator('.dialog-foot button').first().click();
  }
  await dialog.waitFor({ state: 'detached' });
}

async function checkForUpdates() {
  const since = t.sent.length;
  const about = t.page.locator('#sec-about');
  await about.scrollIntoViewIfNeeded();
  await waitFor(() => about.locator('[data-testid=update-check]').isEnabled(), 'the check button free');
  await about.locator('[data-testid=update-check]').click();
  const call = await waitFor(() => t.sent.slice(since).find((m) => m.cmd === 'update_check'), 'update_check');
  return waitFor(() => t.received.find((m) => m.id === call.id), 'its answer');
}

describe('the manual proxy', () => {
  it('downloads a pack and checks for updates through the proxy, the row counting up', async () => {
    await openSettings();
    await setProxy(proxy.address);
    assert.match(await row('proxy').textContent(), new RegExp(`Manual: http://${proxy.address.replaceAll('.', '\\.')}`));

    // Dripped slowly enough for the row's percentage to be seen rising.
    files.state.delayMs = 60;
    await row('get-faces').click();
    const prompt = t.page.locator('[data-testid=model-prompt]');
    await prompt.locator('button.primary').click();
    await prompt.locator('text=Download in background').click();
    await prompt.waitFor({ state: 'detached' });
    const button = row('pack-faces').locator('button');
    const seen = [];
    let pictured = false;
    await waitFor(async () => {
      const text = (await button.textContent().catch(() => '')) ?? '';
      const pct = /^(\d+)%$/.exec(text);
      if (pct && Number(pct[1]) !== seen.at(-1)) seen.push(Number(pct[1]));
      if (pct && Number(pct[1]) >= 30 && !pictured) {
        pictured = true;
        await row('pack-faces').scrollIntoViewIfNeeded();
        await t.page.screenshot({ path: join(outDir, 'proxy-en-pack-row.png') });
      }
      return text === 'Remove';
    }, 'the download done', 60_000);
    assert.ok(seen.filter((p) => p > 0 && p < 100).length >= 3, `percentages seen: ${seen.join(', ')}`);
    assert.deepEqual([...seen].sort((a, b) => a - b), seen, 'the percentage only rises');
    assert.match(await row('pack-faces').textContent(), /^FacesDownloaded · /);
    const url = `http://${HOST}:${new URL(files.url).port}/${FILE}`;
    assert.ok(proxy.seen.includes(`GET ${url}`), proxy.seen.join('\n'));

    const answer = await checkForUpdates();
    assert.deepEqual(answer.ok, null, JSON.stringify(answer));
    await waitFor(async () => (await t.page.textContent('[data-testid=update-status]')) === 'You have the latest version.', 'the latest version said');
    assert.ok(proxy.seen.includes(`GET ${feed.feed}`), proxy.seen.join('\n'));
    assert.deepEqual(t.errors, []);
  });

  it('fails cleanly with the proxy off: the name resolves nowhere (zh-CN)', async () => {
    await t.page.evaluate(() => localStorage.setItem('zl.lang', 'zh-CN'));
    await t.page.reload();
    await openSettings();
    await row('remove-faces').click();
    await row('get-faces').waitFor();
    await setProxy(null);
    assert.doesNotMatch(await row('proxy').textContent(), /127\.0\.0\.1/);
    const asked = proxy.seen.length;
    const requests = files.state.requests;

    files.state.delayMs = 0;
    await row('get-faces').click();
    const prompt = t.page.locator('[data-testid=model-prompt]');
    await prompt.locator('button.primary').click();
    // The lookup of the name fails: the prompt says so with the resolver's words.
    await waitFor(async () => /详情：.+/.test(await prompt.textContent()), 'the failure');
    assert.match(await prompt.textContent(), new RegExp(`详情：${FILE}: `));
    await shot(t.page, 'proxy-zh-pack-failed');
    await prompt.locator('.dialog-foot button').first().click();
    await prompt.waitFor({ state: 'detached' });

    // The button rests a while after the first check: ask the back end as the button does.
    const checked = await t.page.evaluate(async () => (await fetch('/invoke/update_check', { method: 'POST', body: '{}' })).json());
    assert.ok('error' in checked, JSON.stringify(checked));
    assert.equal(proxy.seen.length, asked, 'nothing went to the proxy');
    assert.equal(files.state.requests, requests, 'nothing reached the server');
    assert.deepEqual(t.errors, []);
  });
});
