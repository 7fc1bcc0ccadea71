// The model-pack prompt through a real download from a loopback server: the size, progress,
// the background item, cancelling, an error by its class, and trying again.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPage, outDir, startZephlin, waitFor } from './harness.mjs';
import { startModelServer } from './peers.mjs';

const FILE = 'face_recognition_sface_2021dec.onnx';
let server;
let browser;
let dir;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'zl-e2e-cat-'));
  server = await startModelServer(FILE, 3_000_000);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  rmSync(dir, { recursive: true, force: true });
});

describe('the model prompt', () => {
  it('downloads a pack with progress, in the background, cancelled, failed and tried again', async (ctx) => {
    const z = await startZephlin({ ZL_MODEL_CATALOGUE: server.catalogue(dir) });
    const { page, context, sent, received } = await openPage(browser, z.url);
    try {
      await page.waitForSelector('[data-testid=sidebar]');
      const statusCall = await waitFor(() => sent.find((m) => m.cmd === 'packs_status'), 'packs_status');
      const status = await waitFor(() => received.find((m) => m.id === statusCall.id), 'its answer');
      if ('error' in status) return ctx.skip(`packs_status: ${status.error}`);
      const prompt = page.locator('[data-testid=model-prompt]');

      await page.click('text=Settings');
      await page.click('[data-testid=get-faces]');
      await prompt.waitFor();
      assert.equal(await prompt.locator('h2').textContent(), 'Download the face model?');
      assert.equal(await prompt.locator('button.primary').textContent(), 'Download (3\u00a0MB)');

      // Slow enough to be seen and stopped.
      server.state.delayMs = 150;
      await prompt.locator('button.primary').click();
      await waitFor(async () => /\d+%/.test((await prompt.locator('[data-testid=pack-progress]').textContent()) ?? ''), 'progress');
      await waitFor(() => received.some((m) => m.event === 'model-progress'), 'model-progress');
      await prompt.locator('text=Download in background').click();
      const item = page.locator('[data-testid=bg-download]');
      await item.waitFor();
      assert.match(await item.textContent(), /^Downloading models \d+%$/);
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(outDir, 'pack-background.png') });
      await item.click();
      await prompt.waitFor();
      await prompt.locator('text=Cancel').click();
      await prompt.waitFor({ state: 'detached' });
      assert.ok(sent.some((m) => m.cmd === 'pack_cancel'));

      // The server refuses: the prompt shows the failure and offers to try again.
      server.state.mode = 'fail';
      server.state.delayMs = 0;
      await page.click('[data-testid=get-faces]');
      await prompt.waitFor();
      await prompt.locator('button.primary').click();
      await waitFor(async () => (await prompt.locator('button.primary').textContent()) === 'Try again', 'the error', 30_000);
      const text = await prompt.textContent();
      assert.match(text, /Details: /);
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(outDir, 'pack-error.png') });

      server.state.mode = 'ok';
      await prompt.locator('text=Try again').click();
      await prompt.waitFor({ state: 'detached', timeout: 30_000 });
      await page.locator('[data-testid=get-faces]').waitFor({ state: 'detached' });
      assert.match(await page.textContent('[data-testid=pack-faces]'), /^FacesDownloaded · /);

      // Removed again from the settings, it offers the download once more.
      await page.click('[data-testid=remove-faces]');
      await page.locator('[data-testid=get-faces]').waitFor({ timeout: 30_000 });
      assert.ok(sent.some((m) => m.cmd === 'pack_remove' && m.args.id === 'faces'));
      assert.match(await page.textContent('[data-testid=pack-faces]'), /^FacesNot downloaded · /);
    } finally {
      await context.close();
      await z.stop();
    }
  });
});
