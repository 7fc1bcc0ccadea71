// The organize menu and the text search in Chromium against the real zephlin: the kept photos
// exported to a local folder and to a share of a Samba server on loopback, an export to a
// slow share stopped and run again, the rejects moved to the Trash and put back with their
// marks, and searches in English and Chinese.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, waitFor } from './harness.mjs';
import { installSearchModels, writeLargeJpeg } from './media.mjs';
import { startSamba, startSlowRelay } from './peers.mjs';
import { dataDir, shot } from './seeded.mjs';
import { makeShoot, openAnalysedProject, startWorkspaceZephlin } from './workspace.mjs';

const COUNT = 20;
let browser;
let z;
let folder;
let big;
// One program and one page for every case: the page's opening address works once.
let w;

before(async () => {
  browser = await launchBrowser();
  z = await startWorkspaceZephlin();
  installSearchModels(join(dataDir(z.home), 'models'));
  folder = join(z.home, 'shoots', `Harbour-${COUNT}`);
  makeShoot(folder, COUNT);
  big = join(folder, 'IMG_0007.jpg');
  writeLargeJpeg(big, 1600, 1200);
  w = await openAnalysedProject(browser, { photos: COUNT, home: z });
});

after(async () => {
  await w?.close();
  await browser?.close();
  await z?.stop();
});

async function reload(lang) {
  if (lang) await w.page.evaluate((l) => localStorage.setItem('zl.lang', l), lang);
  await w.page.reload();
  await w.page.waitForSelector('[data-testid=open-project][data-phase=done]');
  await w.page.waitForSelector('[data-testid=photo-tile]');
}

const calls = (sent, cmd) => sent.filter((m) => m.cmd === cmd);
const text = (page, sel) => page.textContent(sel);

async function openMenu(page) {
  await page.click('[data-testid=organize-button]');
  await page.waitForSelector('[data-testid=organize-menu]');
}

describe('organize menu', () => {
  it('exports the kept photos to a folder, then moves the rejects to the Trash and puts them back', async () => {
    const { page, sent } = w;
    const dest = mkdtempSync(join(tmpdir(), 'zl-e2e-export-'));
    // The partial copy an export killed part way left goes at the next export into the folder.
    const stale = join(dest, `.IMG_0001.zlpart-${spawnSync('true').pid}-0.jpg`);
    writeFileSync(stale, 'partial');
    try {
      await openMenu(page);
      const kept = Number(/Copy (\d+) to a new folder/.exec(await text(page, '[data-testid=organize-export]'))[1]);
      assert.ok(kept > 0, 'some photos are kept');
      let question;
      page.once('dialog', (d) => ((question = d.message()), void d.accept(dest)));
      await page.click('[data-testid=organize-export]');
      await page.waitForSelector('[data-testid=export-dialog]');
      assert.equal(question, 'Where should the copies go?');
      assert.equal(await text(page, '[data-testid=export-dest]'), dest);
      await page.click('[data-testid=export-go]');
      await page.waitForSelector('[data-testid=export-result]');
      assert.equal(await text(page, '[data-testid=export-result] p'), `Exported ${kept} photos`);
      assert.equal(readdirSync(dest).length, kept);
      assert.ok(!existsSync(stale), 'the partial copy of a killed export is gone');
      assert.deepEqual(calls(sent, 'export_photos')[0].args.withRaw, false);
      await page.click('[data-testid=organize-done]');

      // Exporting again finds them all there already.
      await openMenu(page);
      page.once('dialog', (d) => void d.accept(dest));
      await page.click('[data-testid=organize-export]');
      await page.click('[data-testid=export-go]');
      await page.waitForSelector('[data-testid=export-result]');
      assert.equal(await text(page, '[data-testid=export-result] p'), `Exported 0 photos · ${kept} already there, skipped`);
      await page.click('[data-testid=organize-done]');

      await openMenu(page);
      const rejected = Number(/^(\d+) · can be put back/.exec(await page.textContent('[data-testid=organize-trash] .organize-desc'))[1]);
      assert.ok(rejected > 0, 'some photos are rejected');
      await page.click('[data-testid=organize-trash]');
      await page.waitForSelector('[data-testid=trash-dialog]');
      // None are the user's own rejects: the choice is all, with the warning.
      assert.match(await text(page, '[data-testid=trash-warn]'), new RegExp(`^${rejected} of these (are|is) only the system’s suggestion`));
      await shot(page, 'organize-en-trash');
      const before = readdirSync(folder).length;
      await page.click('[data-testid=trash-go]');
      await page.waitForSelector('[data-testid=trash-result]');
      assert.match(await text(page, '[data-testid=trash-result]'), new RegExp(`Moved ${rejected} photos? to the Trash`));
      assert.equal(readdirSync(folder).length, before - rejected);
      assert.ok(readdirSync(join(z.home, 'data', 'Trash', 'files')).length >= rejected, 'the files are in the Trash');
      await page.click('[data-testid=trash-putback]');
      await page.waitForSelector('[data-testid=trash-putback-result]');
      assert.equal(await text(page, '[data-testid=trash-putback-result]'), `Put back ${rejected} photo${rejected === 1 ? '' : 's'}`);
      assert.equal(readdirSync(folder).length, before);
      await page.click('[data-testid=organize-done]');
      assert.deepEqual(w.errors, []);
    } finally {
      rmSync(dest, { recursive: true, force: true });
    }
  });

  it('exports the kept photos to a folder of a NAS share', async (ctx) => {
    const root = mkdtempSync(join(tmpdir(), 'zl-e2e-smb-'));
    const smb = await startSamba(root, { 'readme.txt': Buffer.from('share') }, { writable: true });
    if (!smb) return ctx.skip('no Samba server here (needs smbd and root)');
    const { page } = w;
    try {
      const added = await page.evaluate(async (server) => {
        const r = await fetch('/invoke/nas_add', { method: 'POST', body: JSON.stringify({ name: 'Studio', host: server, user: '', password: '', remember: false }) });
        return r.json();
      }, smb.server);
      assert.ok(Array.isArray(added.ok), JSON.stringify(added));
      await reload();
      await openMenu(page);
      const kept = Number(/Upload the (\d+) kept photos?/.exec(await text(page, '[data-testid=organize-exportNas]'))[1]);
      await page.click('[data-testid=organize-exportNas]');
      const picker = page.locator('[data-testid=folder-picker]');
      await picker.waitFor();
      await picker.locator('.folders button', { hasText: 'photos' }).click();
      await picker.locator('button.primary').click();
      await page.waitForSelector('[data-testid=export-dialog]');
      assert.match(await text(page, '[data-testid=export-dest]'), /^Studio · /);
      await page.click('[data-testid=export-go]');
      await page.waitForSelector('[data-testid=export-result]');
      assert.match(await text(page, '[data-testid=export-result]'), new RegExp(`^Exported ${kept} photos`));
      const uploaded = readdirSync(join(root, 'photos')).filter((f) => f.endsWith('.jpg'));
      assert.equal(uploaded.length, kept);
      assert.ok(!existsSync(join(root, 'photos', 'readme (1).txt')));
      await page.click('[data-testid=organize-done]');
    } finally {
      smb.stop();
      rmSync(root, { recursive: true, force: true });
    }
  });
});

describe('stopping an export', () => {
  it('stops an export to a slow NAS between files, and a second run skips what is there (en, zh-CN)', async (ctx) => {
    const root = mkdtempSync(join(tmpdir(), 'zl-e2e-smb-'));
    const smb = await startSamba(root, {}, { writable: true });
    if (!smb) return ctx.skip('no Samba server here (needs smbd and root)');
    // About half a photo a second, so Stop lands while files are still to go.
    const relay = await startSlowRelay(smb.server, 6_000);
    const { page } = w;
    const invoke = (cmd, args) => page.evaluate(async ([c, a]) => (await fetch(`/invoke/${c}`, { method: 'POST', body: JSON.stringify(a) })).json(), [cmd, args]);
    const onShare = () => readdirSync(join(root, 'photos'));
    try {
      // Only the slow NAS: a NAS that is offline holds the menu's NAS entries back.
      for (const nas of (await invoke('nas_list', {})).ok ?? []) await invoke('nas_remove', { id: nas.id });
      assert.ok(Array.isArray((await invoke('nas_add', { name: 'Slow', host: relay.address, user: '', password: '', remember: false })).ok));
      let written = 0;
      for (const [lang, stopped] of [
        ['en', /^Stopped: (\d+) exported, (\d+) not yet( · (\d+) already there, skipped)?$/],
        ['zh-CN', /^已停止：导出了 (\d+) 张，还有 (\d+) 张没导出( · (\d+) 张已经在那里，跳过)?$/],
      ]) {
        await reload(lang);
        await openMenu(page);
        await page.click('[data-testid=organize-exportNas]');
        const picker = page.locator('[data-testid=folder-picker]');
        await picker.locator('.folders button', { hasText: 'photos' }).click();
        await picker.locator('button.primary').click();
        await page.click('[data-testid=export-go]');
        const since = w.received.length;
        // Stopped once a new file is on the share.
        await waitFor(() => w.received.slice(since).some((m) => m.event === 'export-progress' && m.payload.done > written), 'a file written');
        // The next file held on the way: Stop waits for it, then nothing more is sent.
        relay.state.held = true;
        await page.click('[data-testid=export-stop]');
        const stop = page.locator('[data-testid=export-stop]');
        const stopping = lang === 'en' ? 'Stopping…' : '正在停止…';
        await waitFor(async () => (await stop.textContent()) === stopping && (await stop.isDisabled()), 'the dialog stopping');
        await shot(page, `organize-${lang === 'en' ? 'en' : 'zh'}-export-stopping`);
        relay.state.held = false;
        await page.waitForSelector('[data-testid=export-result]');
        const headline = await text(page, '[data-testid=export-result] p');
        const m = stopped.exec(headline);
        assert.ok(m, headline);
        const [count, left, skipped] = [Number(m[1]), Number(m[2]), Number(m[4] ?? 0)];
        assert.equal(skipped, written, 'the files there already are skipped');
        assert.ok(count >= 1 && left >= 1, headline);
        // What the share holds: whole photos only, as many as said, no partial file left.
        const files = onShare();
        assert.equal(files.filter((f) => f.endsWith('.jpg')).length, written + count, files.join(' '));
        assert.deepEqual(files.filter((f) => !f.endsWith('.jpg')), []);
        written += count;
        await shot(page, `organize-${lang === 'en' ? 'en' : 'zh'}-export-stopped`);
        await page.click('[data-testid=organize-done]');
      }
      assert.deepEqual(w.errors, []);
    } finally {
      await relay.close();
      smb.stop();
      rmSync(root, { recursive: true, force: true });
    }
  });
});

describe('text search', () => {
  for (const [lang, query] of [
    ['en', 'lighthouse'],
    ['zh-CN', '灯塔'],
  ]) {
    it(`searches the project and shows the results (${lang})`, async () => {
      await reload(lang);
      const { page, sent } = w;
      {
        // Command-F (Control here) goes to the field.
        await page.keyboard.press('Control+f');
        await waitFor(() => page.evaluate(() => document.activeElement?.dataset.testid === 'search-field'), 'the field focused');
        await waitFor(() => calls(sent, 'search_status').length > 0, 'the index status');
        assert.deepEqual(calls(sent, 'search_status')[0].args, { dirs: [folder] });
        if (lang === 'en') {
          // The photos were analysed without search vectors: the scope is indexed once.
          await waitFor(() => w.received.some((m) => m.event === 'search-index-progress' && m.payload.done === m.payload.total), 'the index built');
          assert.deepEqual(calls(sent, 'search_index')[0].args, { dirs: [folder] });
        }
        await page.fill('[data-testid=search-field]', query);
        const count = Number(await waitFor(() => page.textContent('[data-testid=search-count]', { timeout: 200 }).catch(() => null), 'the result count'));
        // The generated text model points every query at photos with an evenly bright top,
        // the large photo best of all.
        await waitFor(async () => (await page.$$('[data-testid=photo-tile]')).length === count, 'only the results shown');
        const found = await page.$$eval('[data-testid=photo-tile]', (ts) => ts.map((t) => t.id.slice(2)));
        assert.ok(count >= 1 && count < COUNT, `${count} results`);
        assert.equal(found[0], big);
        assert.deepEqual(calls(sent, 'search_photos').at(-1).args, { dirs: [folder], query });
        await shot(page, `search-${lang === 'en' ? 'en' : 'zh'}-results`);
        // Typing in the field never marks a photo.
        await page.keyboard.type('p');
        assert.equal(calls(sent, 'record_label').length, 0);
        await page.keyboard.press('Escape');
        await waitFor(async () => (await page.$$('[data-testid=photo-tile]')).length === COUNT, 'every photo back');
        await openMenu(page);
        await shot(page, `organize-${lang === 'en' ? 'en' : 'zh'}-menu`);
        await page.keyboard.press('Escape');
      }
    });
  }
});
