// The NAS section against the real zephlin and a real Samba server on loopback: testing
// the connection, adding, turning off and on, editing (a new name needs no new test, a new
// address does), the local copies and their clearing, and removing.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPage, startZephlin, waitFor } from './harness.mjs';
import { solidPng, startSamba } from './peers.mjs';
import { shot } from './seeded.mjs';

let browser;
let z;
let samba;
let t;
let page;
let dir;

const section = () => page.locator('#sec-nas');
const desc = async (locator) => (await locator.locator('[data-role=desc]').first().textContent()) ?? '';
const dialog = () => page.locator('[data-testid=nas-dialog]');
const field = (name) => dialog().locator(`[data-field=${name}]`);
const save = () => dialog().locator('[data-testid=nas-save]');
const nasRow = () => section().locator('[data-testid=nas-row]');

async function reopenSettings() {
  await page.click('text=Cull');
  await page.click('.sidebar-foot .nav-item');
  await page.locator('.settings-nav-item', { hasText: 'NAS' }).click();
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'zl-smb-'));
  samba = await startSamba(dir, { 'shoot/a.png': solidPng(64, 48, [200, 80, 40]) });
  if (!samba) return;
  browser = await launchBrowser();
  z = await startZephlin();
  t = await openPage(browser, z.url, { viewport: { width: 1280, height: 900 } });
  page = t.page;
  await page.waitForSelector('[data-testid=sidebar]');
  await page.click('.sidebar-foot .nav-item');
  await page.locator('.settings-nav-item', { hasText: 'NAS' }).click();
});

after(async () => {
  await t?.context.close();
  await z?.stop();
  await browser?.close();
  samba?.stop();
  rmSync(dir, { recursive: true, force: true });
});

describe('the NAS section', () => {
  it('tests the connection before it saves a new NAS', async (ctx) => {
    if (!samba) return ctx.skip('smbd is not installed here');
    await section().locator('[data-testid=add-nas]').click();
    assert.equal(await dialog().locator('h2').textContent(), 'Add a NAS');
    assert.ok(await save().isDisabled());
    assert.ok(await dialog().locator('[data-testid=nas-probe]').isDisabled(), 'no test without an address');
    assert.ok(await dialog().locator('input[type=checkbox]').isChecked(), 'remember is on');

    // Each failure in the NAS's own words: a closed port and the real server refusing an
    // account it does not have. (A name that is not known would be asked of the system's
    // name server, off this machine; its text is covered by the page's unit test.)
    const result = dialog().locator('[data-testid=nas-probe-result]');
    for (const [host, user, text] of [
      ['127.0.0.1:1', '', 'Could not connect: 127.0.0.1 does not answer on port 1. Check that the NAS is switched on and shares files over SMB.'],
      [samba.server, 'nobody-here', 'Could not connect: the server refused the sign-in: the user name or password is wrong.'],
    ]) {
      await field('host').fill(host);
      await field('user').fill(user);
      await field('password').fill(user ? 'pw' : '');
      await dialog().locator('[data-testid=nas-probe]').click();
      await result.waitFor();
      assert.equal(await result.textContent(), text);
      assert.ok(await save().isDisabled());
      if (host === '127.0.0.1:1') await shot(page, 'settings-en-nas-closed-port');
    }
    await field('user').fill('');
    await field('password').fill('');

    await field('host').fill(samba.server);
    assert.equal(await result.count(), 0, 'editing the address clears the result');
    await field('password').press('Enter');
    await waitFor(async () => /^Connected: 1 share/.test((await result.textContent().catch(() => '')) ?? ''), 'the shares');
    assert.match(await result.textContent(), /photos/);
    assert.match(await result.textContent(), /A new project picks a folder from these shares; nothing to decide now\./);
    await field('name').fill('Studio');
    assert.ok(await save().isEnabled());
    assert.equal(await save().textContent(), 'Connect and save');
    await shot(page, 'settings-en-nas-dialog');
    await save().click();
    await dialog().waitFor({ state: 'detached' });
    const add = t.sent.find((m) => m.cmd === 'nas_add');
    assert.deepEqual(add.args, { name: 'Studio', host: samba.server, user: '', password: '', remember: true });
    await waitFor(async () => (await nasRow().count()) === 1, 'the NAS row');
    await waitFor(async () => (await desc(nasRow())) === `● Connected · ${samba.server} · guest`, 'connected');
  });

  it('turns the NAS off and on', async (ctx) => {
    if (!samba) return ctx.skip('smbd is not installed here');
    const toggle = nasRow().locator('[role=switch]');
    await toggle.click();
    await waitFor(async () => (await desc(nasRow())) === `○ Turned off · ${samba.server} · guest`, 'turned off');
    await toggle.click();
    await waitFor(async () => (await desc(nasRow())).startsWith('● Connected'), 'connected again');
    assert.deepEqual(
      t.sent.filter((m) => m.cmd === 'nas_set_enabled').map((m) => m.args.enabled),
      [false, true],
    );
  });

  it('saves a new name without a test, but a new address only after one', async (ctx) => {
    if (!samba) return ctx.skip('smbd is not installed here');
    await nasRow().locator('[aria-haspopup=menu]').click();
    await page.click('role=menuitem[name="Edit…"]');
    assert.equal(await dialog().locator('h2').textContent(), 'Edit “Studio”');
    assert.equal(await field('host').inputValue(), samba.server);
    assert.equal(await field('password').inputValue(), '');
    await field('name').fill('Home NAS');
    assert.ok(await save().isEnabled());
    assert.equal(await save().textContent(), 'Save changes');
    await field('host').fill(`${samba.server} `);
    assert.ok(await save().isEnabled(), 'the same address after trimming');
    await field('host').fill('localhost:1');
    assert.ok(await save().isDisabled());
    await field('host').fill(samba.server);
    await save().click();
    await dialog().waitFor({ state: 'detached' });
    const sent = [...t.sent].reverse().find((m) => m.cmd === 'nas_update');
    assert.equal(sent.args.name, 'Home NAS');
    await waitFor(async () => (await nasRow().locator('.srow-label').textContent()) === 'Home NAS', 'the new name');
  });

  it('shows the local copies of the NAS and clears them', async (ctx) => {
    if (!samba) return ctx.skip('smbd is not installed here');
    const id = t.sent.find((m) => m.cmd === 'nas_update').args.id;
    // What a browse or an analysis left in the NAS's local copy.
    const mirror = join(z.home, 'data', 'com.zephlin.app', 'nas', id, 'photos', 'shoot');
    mkdirSync(mirror, { recursive: true });
    writeFileSync(join(mirror, 'a.png'), Buffer.alloc(50_000, 2));
    await reopenSettings();
    const row = page.locator(`[data-testid=mirror-${id}]`);
    await waitFor(async () => (await row.locator('.num').textContent().catch(() => '')) === '50 kB', 'the copy size');
    await row.locator('button').click();
    const ask = page.locator('[data-testid=confirm-mirror]');
    assert.equal(await ask.locator('h2').textContent(), 'Clear the local copy of “Home NAS”?');
    assert.equal(await ask.locator('button.primary').textContent(), 'Clear (50 kB)');
    await ask.locator('button.primary').click();
    const title = page.locator('[data-testid=mirrors]');
    await waitFor(async () => (await desc(title)) === 'Cleared the local copy of “Home NAS”, 50 kB freed.', 'the cleared message');
    await waitFor(async () => (await row.locator('.num').textContent()) === '—', 'nothing left');
    assert.ok(await row.locator('button').isDisabled());
    await reopenSettings();
    await waitFor(async () => (await desc(title)) !== 'Cleared the local copy of “Home NAS”, 50 kB freed.', 'the message gone on a new visit');
  });

  it('removes the NAS after asking', async (ctx) => {
    if (!samba) return ctx.skip('smbd is not installed here');
    await page.selectOption('[data-testid=language]', 'zh-CN');
    await page.locator('.settings-nav-item', { hasText: 'NAS' }).click();
    await waitFor(async () => (await desc(nasRow())).startsWith('● 已连接'), 'the Chinese row');
    await shot(page, 'settings-zh-nas-connected');
    await page.selectOption('[data-testid=language]', 'en');
    await nasRow().locator('[aria-haspopup=menu]').click();
    await page.click('role=menuitem[name=Remove]');
    const ask = page.locator('[data-testid=confirm-remove-nas]');
    assert.equal(await ask.locator('h2').textContent(), 'Remove “Home NAS”?');
    await ask.locator('button.primary').click();
    await waitFor(async () => (await nasRow().count()) === 0, 'the row gone');
    await page.selectOption('[data-testid=language]', 'system');
    assert.deepEqual(t.errors, []);
  });
});
