// Coming back to an analysed project after the program was closed, in Chromium against the real
// zephlin restarted on the same home: the wall comes back from the analysis cache without the
// ready screen, also after the marks were written into the photo files. The home has the "high"
// pack only, so that the tier the analysis chose is not the one of empty settings, and the page
// opens again in a fresh browser context, which starts with empty settings.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { launchBrowser, openPage, waitFor } from './harness.mjs';
import { shot } from './seeded.mjs';
import { installHighTier, openAnalysedProject, startWorkspaceZephlin } from './workspace.mjs';

const PHOTOS = 12;
let browser;
let z;
let w;
let paths;

before(async () => {
  browser = await launchBrowser();
  z = await startWorkspaceZephlin();
  installHighTier(z.home);
  w = await openAnalysedProject(browser, { photos: PHOTOS, home: z, settings: { learn: false } });
  paths = w.paths;
  const scan = w.sent.find((m) => m.cmd === 'scan_project' && !m.args.quiet);
  assert.equal(scan?.args.quality, 'high', 'the analysis ran with the tier the packs call for');
  await w.context.close();
  w = null;
});

after(async () => {
  await w?.context.close();
  await z?.stop();
  await browser?.close();
});

// Every phase the workspace shows, in order, from the page's first paint on.
async function recordPhases(context) {
  await context.addInitScript(() => {
    window.__phases = [];
    const look = () => {
      const phase = document.querySelector('[data-testid=open-project]')?.getAttribute('data-phase');
      if (phase && window.__phases.at(-1) !== phase) window.__phases.push(phase);
    };
    new MutationObserver(look).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-phase'] });
  });
}

// Ends the program, starts it again on the same home and opens the page on its new address;
// answers once the workspace has settled, with what the page went through.
async function reopen() {
  await w?.context.close();
  z = await z.restart();
  w = await openPage(browser, z.url, { prepare: recordPhases });
  const { page, sent, received } = w;
  await page.waitForSelector('[data-testid=open-project]');
  await waitFor(async () => ['ready', 'done'].includes(await page.getAttribute('[data-testid=open-project]', 'data-phase')), 'the probe');
  const probe = sent.find((m) => m.cmd === 'probe_folder');
  const answer = await waitFor(() => received.find((m) => m.id === probe?.id), 'the probe answer');
  await waitFor(async () => (await page.getAttribute('[data-testid=open-project]', 'data-phase')) !== 'loading', 'the quiet load');
  const phases = await page.evaluate(() => window.__phases);
  const scans = sent.filter((m) => m.cmd === 'scan_project').map((m) => m.args.quiet);
  return { probe: answer.ok, phases, scans };
}

const uncachedOf = (probe) => probe.files.filter((f) => !f.cached).map((f) => f.path.slice(f.path.lastIndexOf('/') + 1));

const exif = (files) => {
  const r = spawnSync('exiftool', ['-j', '-XMP-xmp:Rating', '-XMP-xmp:Label', ...files], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout).map((x) => x.Label ?? null);
};

describe('reopening an analysed project after a restart', () => {
  it('goes straight to the wall from the analysis cache', async () => {
    const { probe, phases, scans } = await reopen();
    assert.deepEqual(uncachedOf(probe), [], 'every photo counts as analysed');
    assert.equal(probe.uncached, 0);
    assert.equal(probe.files.length, PHOTOS);
    assert.deepEqual(phases, ['probing', 'loading', 'done'], 'no ready screen on the way');
    assert.deepEqual(scans, [true], 'one quiet load, no analysis');
    await w.page.waitForSelector('[data-testid=photo-tile]');
    assert.equal(await w.page.locator('[data-testid=photo-tile]').count(), PHOTOS);
    assert.equal(await w.page.locator('[data-testid=ready-stage]').count(), 0);
    await shot(w.page, 'reopen-wall');
    assert.deepEqual(w.errors, []);
  });

  it('keeps the analysis of the photos whose marks were written into them', async () => {
    const { page } = w;
    // Three marks by the keys, then "Write the marks into the files…".
    await page.locator(`[id="t-${paths[0]}"]`).click();
    for (const key of ['p', 'r', 'x']) await page.keyboard.press(key);
    await page.click('[data-testid=organize-button]');
    await page.click('[data-testid=organize-marks]');
    await page.click('[data-testid=marks-go]');
    await page.waitForSelector('[data-testid=organize-done]');
    const written = w.received.find((m) => m.id === w.sent.find((s) => s.cmd === 'write_marks')?.id)?.ok;
    assert.ok(written?.embedded >= 3, `JPEGs written: ${JSON.stringify(written)}`);
    const marked = written.undo.map((u) => u.path);
    assert.ok(exif(marked).every((label) => label !== null), 'the labels are in the files');
    await page.click('[data-testid=organize-done]');

    const { probe, phases, scans } = await reopen();
    assert.deepEqual(uncachedOf(probe), [], 'the rewritten files still match their analysis');
    assert.deepEqual(phases, ['probing', 'loading', 'done']);
    assert.deepEqual(scans, [true], 'no photo analysed again');
    await w.page.waitForSelector('[data-testid=photo-tile]');
    assert.equal(await w.page.locator('[data-testid=photo-tile]').count(), PHOTOS);
    assert.deepEqual(w.errors, []);
  });
});
