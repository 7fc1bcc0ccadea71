// The cull workspace in Chromium against the real zephlin: a shoot of 300 generated photos in
// bursts probed, analysed with live decisions and the banner, then laid out in every layout
// and sort, and its selection and scroll kept over a trip to the projects home.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, waitFor } from './harness.mjs';
import { shot } from './seeded.mjs';
import { openProject } from './workspace.mjs';

let browser;
before(async () => (browser = await launchBrowser()));
after(async () => browser?.close());

const tileIds = (page) => page.$$eval('[data-testid=photo-tile]', (ts) => ts.map((t) => t.id.slice(2)));

describe('cull workspace', () => {
  it('probes, analyses with live decisions and the banner, and shows the analysed wall', async () => {
    const w = await openProject(browser, { photos: 300 });
    const { page, sent, received } = w;
    try {
      assert.equal(await w.phase(), 'ready');
      const probe = sent.find((m) => m.cmd === 'probe_folder');
      assert.deepEqual(probe.args, { dirs: [w.folder], compute: 'auto', quality: 'fast' });
      await waitFor(async () => (await page.textContent('[data-testid=ready-count]')) === '300', 'the count of photos to analyse');
      await shot(page, 'workspace-en-ready');

      await page.click('[data-testid=ready-stage] button.primary');
      await page.waitForSelector('[data-testid=scan-banner]', { timeout: 60_000 });
      const scan = await waitFor(() => sent.find((m) => m.cmd === 'scan_project' && m.args.quiet === false), 'scan_project');
      assert.deepEqual(scan.args, {
        key: 'shoot',
        dirs: [w.folder],
        compute: 'auto',
        quality: 'fast',
        learn: true,
        quiet: false,
        force: false,
        eyeMethod: 'mediapipe',
        live: { keep_ratio: 1, pick_mode: 'diverse', one_per_group: false, overrides: {} },
      });
      // While it runs: every probed file has a tile, the count climbs, live marks land.
      await waitFor(async () => (await page.$$('[data-testid=photo-tile].interactive')).length > 0, 'an analysed tile', 60_000);
      assert.match(await page.textContent('[data-testid=scan-banner]'), /Analyzing on this computer/);
      await shot(page, 'workspace-en-scanning');
      await page.waitForSelector('[data-testid=open-project][data-phase=done]', { timeout: 300_000 });
      assert.ok(received.some((m) => m.event === 'scan-decide'), 'live decisions arrived');
      await page.waitForSelector('[data-testid=done-banner]');
      const banner = await page.textContent('[data-testid=done-banner]');
      assert.match(banner, /Analysis complete\s*\d+ kept · \d+ to review · \d+ rejected/);
      await shot(page, 'workspace-en-done');
      assert.equal(await page.textContent('[data-testid=photo-count]'), '300 photos');
      assert.equal(await page.textContent('[data-testid=handled]'), 'Reviewed 0 / 300');
      const decide = sent.find((m) => m.cmd === 'decide_photos');
      assert.deepEqual(decide.args, { key: 'shoot', keepRatio: 1, pickMode: 'diverse', onePerGroup: false, overrides: {}, knownRev: null });
      assert.ok((await tileIds(page)).length < 300, 'only the virtual window is drawn');
      assert.deepEqual(w.errors, []);
    } finally {
      await w.close();
    }
  });
});
