// The backup section against the real zephlin and the S3-compatible test server on
// loopback: adding destinations (the test before saving), backing up now, the copies to
// keep, the automatic switch, restoring from one or from a chosen destination, editing
// with the stored secret, and removing.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPage, settled, startZephlin, waitFor } from './harness.mjs';
import { startS3 } from './peers.mjs';
import { shot } from './seeded.mjs';

let browser;
let z;
let s3;
let t;
let page;
let dir;
const confirms = [];

const section = () => page.locator('#sec-backup');
const desc = async (locator) => (await locator.locator('[data-role=desc]').first().textContent()) ?? '';
const dialog = () => page.locator('[data-testid=target-dialog]');
const lastCall = (cmd) => [...t.sent].reverse().find((m) => m.cmd === cmd);

async function fill(fields) {
  for (const [name, value] of Object.entries(fields)) await dialog().locator(`[data-field=${name}]`).fill(value);
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'zl-s3-'));
  s3 = await startS3(dir, { buckets: ['shots', 'office'], credentials: { AK1: 'secret-one', AK2: 'secret-two' } });
  browser = await launchBrowser();
  z = await startZephlin();
  t = await openPage(browser, z.url, { viewport: { width: 1280, height: 900 } });
  page = t.page;
  page.on('dialog', (d) => {
    confirms.push(d.message());
    return d.type() === 'confirm' && confirms.accept !== false ? d.accept() : d.dismiss();
  });
  await page.waitForSelector('[data-testid=sidebar]');
  await page.click('.sidebar-foot .nav-item');
  await page.locator('.settings-nav-item', { hasText: 'Backup' }).click();
});

after(async () => {
  await t?.context.close();
  await z?.stop();
  await browser?.close();
  await s3?.stop();
  rmSync(dir, { recursive: true, force: true });
});

describe('the backup section', () => {
  it('tests a destination before saving it, and offers the backup once one is set up', async () => {
    assert.equal(await section().locator('[data-testid=auto-backup]').count(), 0, 'no restore controls without a destination');
    await section().locator('[data-testid=add-target]').click();
    const save = dialog().locator('button.primary');
    assert.equal(await save.textContent(), 'Test and save');
    await fill({ name: 'Studio R2', account: s3.endpoint, bucket: 'shots', accessKey: 'AK1' });
    assert.ok(await save.isDisabled(), 'a new destination needs its secret');
    await fill({ secret: 'wrong' });
    await save.click();
    await dialog().locator('[data-testid=target-error]').waitFor();
    assert.match(await dialog().locator('[data-testid=target-error]').textContent(), /^The backup did not go through: /);
    await fill({ secret: 'secret-one' });
    await save.click();
    await dialog().waitFor({ state: 'detached' });
    const targets = section().locator('[data-testid=targets]');
    assert.equal(await desc(targets), 'Saved; the bucket can be reached. Automatic backups go to every destination.');
    const row = section().locator('[data-testid=target]');
    assert.equal(await row.locator('.srow-label').textContent(), 'Studio R2');
    assert.equal(await desc(row), '● Set up · Cloudflare R2 · shots');
    const auto = section().locator('[data-testid=auto-backup]');
    await auto.waitFor();
    assert.equal(await desc(auto), 'Set up; nothing backed up yet.');
  });

  it('backs up now, keeps the number of copies asked for and switches the automatic backup', async () => {
    const auto = section().locator('[data-testid=auto-backup]');
    await auto.locator('[data-testid=backup-now]').click();
    await waitFor(async () => (await desc(auto)) === 'Backed up.', 'Backed up.');
    const sent = lastCall('backup_now');
    assert.equal(typeof sent.args.settings, 'object');
    assert.equal(sent.args.settings.theme, 'system');
    const taste = JSON.parse(readFileSync(s3.object('shots', 'zephlin/taste.json'), 'utf8'));
    assert.equal(taste.format, 'zephlin-taste/1');
    assert.ok(existsSync(s3.object('shots', 'zephlin/taste.meta.json')));
    await waitFor(async () => /^● Last backup: /.test(await desc(section().locator('[data-testid=target]'))), 'the last backup on the row');

    const keep = section().locator('[data-testid=keep] input');
    for (const [typed, want] of [
      ['3', 3],
      ['0', 1],
      ['5000', 1000],
    ]) {
      await keep.fill(typed);
      await keep.press('Enter');
      await waitFor(() => lastCall('backup_set_options')?.args.keep === want, `keep ${want}`);
      assert.equal(await keep.inputValue(), String(want));
    }
    await keep.press('ArrowDown');
    await waitFor(() => lastCall('backup_set_options')?.args.keep === 999, 'keep 999');
    await section().locator('[data-testid=keep] button', { hasText: '−' }).click();
    await waitFor(() => lastCall('backup_set_options')?.args.keep === 998, 'keep 998');

    const toggle = auto.locator('[role=switch]');
    const on = await toggle.isChecked();
    await toggle.click();
    await waitFor(() => lastCall('backup_set_options')?.args.enabled === !on, 'the switch sent');
    await waitFor(async () => (await toggle.isChecked()) === !on, 'the switch shown');
  });

  it('restores from the only destination after asking, with the device that made the backup', async () => {
    const auto = section().locator('[data-testid=auto-backup]');
    confirms.length = 0;
    await auto.locator('[data-testid=backup-restore]').click();
    await waitFor(async () => /^Imported: /.test(await desc(auto)), 'the restore result');
    assert.equal(confirms.length, 1);
    assert.match(confirms[0], /^Restore from the latest backup in “Studio R2”\? The taste in it is merged into the styles here, and the app settings follow the backup\. This backup was made by .+ on .+\.$/);
    assert.ok(t.sent.some((m) => m.cmd === 'backup_peek') && t.sent.some((m) => m.cmd === 'backup_restore'));
  });

  it('asks which destination to restore from when there are two, and edits one with its stored secret', async () => {
    await section().locator('[data-testid=add-target]').click();
    await fill({ name: 'Office', account: s3.endpoint, bucket: 'office', accessKey: 'AK2', secret: 'secret-two' });
    await dialog().locator('button.primary').click();
    await dialog().waitFor({ state: 'detached' });
    assert.equal(await section().locator('[data-testid=target]').count(), 2);

    await section().locator('[data-testid=backup-restore]').click();
    const pick = page.locator('[data-testid=restore-pick]');
    await pick.waitFor();
    assert.equal(await pick.locator('h2').textContent(), 'Restore from which backup?');
    assert.deepEqual(await pick.locator('li button > span:first-child').allTextContents(), ['Studio R2', 'Office']);
    await shot(page, 'settings-en-backup-pick');
    confirms.length = 0;
    confirms.accept = false;
    const restores = t.sent.filter((m) => m.cmd === 'backup_restore').length;
    await pick.locator('li button', { hasText: 'Office' }).click();
    await waitFor(() => confirms.length === 1, 'the question');
    // Nothing was backed up to the office bucket yet, so there is no device sentence; declined.
    assert.match(confirms[0], /^Restore from the latest backup in “Office”\?/);
    await settled(page);
    assert.equal(t.sent.filter((m) => m.cmd === 'backup_restore').length, restores);
    confirms.accept = true;

    const first = section().locator('[data-testid=target]').first();
    await first.locator('[aria-haspopup=menu]').click();
    await page.click('role=menuitem[name=Edit]');
    assert.equal(await dialog().locator('h2').textContent(), 'Edit “Studio R2”');
    assert.equal(await dialog().locator('[data-field=secret]').getAttribute('placeholder'), 'already saved; leave empty to keep it');
    assert.ok(await dialog().locator('select').isDisabled());
    await fill({ name: 'Studio' });
    assert.ok(await dialog().locator('button.primary').isEnabled());
    await dialog().locator('button.primary').click();
    await dialog().waitFor({ state: 'detached' });
    assert.equal(lastCall('backup_save_target').args.secret, null);
    await waitFor(async () => (await first.locator('.srow-label').textContent()) === 'Studio', 'the new name');
    await shot(page, 'settings-en-backup-targets');
  });

  it('removes a destination after asking', async () => {
    const office = section().locator('[data-testid=target]', { hasText: 'Office' });
    await office.locator('[aria-haspopup=menu]').click();
    await page.click('role=menuitem[name=Remove]');
    const ask = page.locator('[data-testid=confirm-remove-target]');
    assert.equal(await ask.locator('h2').textContent(), 'Remove “Office”?');
    await ask.locator('button.primary').click();
    await office.waitFor({ state: 'detached' });
    assert.equal(await section().locator('[data-testid=target]').count(), 1);

    await page.selectOption('[data-testid=language]', 'zh-CN');
    await page.locator('.settings-nav-item', { hasText: '备份' }).click();
    await waitFor(async () => (await section().locator('[data-testid=auto-backup] .srow-label').textContent()).startsWith('自动备份'), 'the Chinese page');
    await section().locator('[data-testid=add-target]').click();
    await shot(page, 'settings-zh-backup-dialog');
    await page.keyboard.press('Escape');
    await page.selectOption('[data-testid=language]', 'system');
    assert.deepEqual(t.errors, []);
  });
});
