// The folder picker against the real NAS commands and a Samba server on loopback.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPage, outDir, settled, startZephlin, waitFor } from './harness.mjs';
import { startSamba } from './peers.mjs';

let dir;
let smb;
let browser;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'zl-e2e-smb-'));
  smb = await startSamba(dir, {
    // Files of 8 kB and less are not photos to the listing.
    '2024/wedding/a.jpg': Buffer.alloc(500_000, 1),
    '2024/wedding/b.jpg': Buffer.alloc(1_000_000, 2),
    '2024/wedding/tiny.jpg': Buffer.alloc(10, 3),
    '2024/trip/c.jpg': Buffer.alloc(20_000, 3),
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  smb?.stop();
  rmSync(dir, { recursive: true, force: true });
});

describe('the folder picker', () => {
  it('browses an enabled NAS down to a folder and chooses it', async (ctx) => {
    if (!smb) return ctx.skip('no Samba server here (needs smbd and root)');
    const z = await startZephlin();
    const { page, context } = await openPage(browser, z.url);
    try {
      await page.waitForSelector('[data-testid=sidebar]');
      const added = await page.evaluate(async (server) => {
        const r = await fetch('/invoke/nas_add', {
          method: 'POST',
          body: JSON.stringify({ name: 'Studio', host: server, user: '', password: '', remember: false }),
        });
        return r.json();
      }, smb.server);
      if (added.error?.includes('not found')) return ctx.skip(added.error);
      assert.ok(Array.isArray(added.ok), JSON.stringify(added));
      // The list reaches the page through "nas-changed" or the next refresh.
      await page.reload();
      await page.waitForSelector('[data-testid=sidebar]');
      // Answer the system folder dialog (a browser prompt here) with nothing.
      page.on('dialog', (d) => void d.dismiss());
      await page.click('[data-testid=culling] button.primary');
      const picker = page.locator('[data-testid=folder-picker]');
      await picker.waitFor();
      assert.equal(await picker.locator('h2').textContent(), 'Where is the project folder?');
      await picker.locator('button.source', { hasText: 'Studio' }).click();
      await picker.locator('.folders button', { hasText: 'photos' }).waitFor();
      assert.equal(await picker.locator('h2').textContent(), 'Studio');
      assert.match(await picker.textContent(), /These are the NAS's shares/);
      await picker.locator('.folders button', { hasText: 'photos' }).click();
      await picker.locator('.folders button', { hasText: '2024' }).click();
      await picker.locator('.folders button', { hasText: 'wedding' }).click();
      await waitFor(async () => /2 photos in this folder \(1.5 MB\)/.test(await picker.textContent()), 'the file count');
      assert.deepEqual(await picker.locator('.crumbs button').allTextContents(), ['Studio', 'photos', '2024', 'wedding']);
      await settled(page);
      await page.screenshot({ path: join(outDir, 'folder-picker.png') });
      const choose = picker.locator('button.primary');
      assert.equal(await choose.isEnabled(), true);
      await choose.click();
      await picker.waitFor({ state: 'detached' });
    } finally {
      await context.close();
      await z.stop();
    }
  });
});
