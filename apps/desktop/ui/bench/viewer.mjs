// The photo viewer's next-photo time, in Chromium through zephlin --loopback: a shoot of N
// generated 3000 × 2000 JPEGs, analysed, opened in the viewer; then
//   1. steps to the next photo after the neighbours' large previews were prefetched (the
//      viewer asks for +1, −1, +2, −2 and +3 120 ms after each step), and
//   2. jumps five photos ahead, beyond what was prefetched,
// each timed in the page from the key press (or click) to the new photo's large preview
// drawn (its image decoded), the thumbnail alone not counting.
// Run by hand:  node bench/viewer.mjs [photos] [steps]   (ZL_ZEPHLIN picks the program)
import { spawnSync } from 'node:child_process';
import { join, resolve } from 'node:path';
import { launchBrowser } from '../e2e/harness.mjs';
import { openAnalysedProject, startWorkspaceZephlin } from '../e2e/workspace.mjs';

const photos = Number(process.argv[2] ?? 60);
const steps = Number(process.argv[3] ?? 10);
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)] ?? NaN;
const max = (a) => Math.max(...a);
const ms = (v) => `${v.toFixed(1)} ms`;

const root = resolve(new URL('.', import.meta.url).pathname, '../../../..');
const browser = await launchBrowser();
const z = await startWorkspaceZephlin();
try {
  const folder = join(z.home, 'shoots', `Harbour-${photos}`);
  const made = spawnSync('/usr/bin/python3', [join(root, 'tools/fixtures/gen_bursts.py'), '--out', folder, '--count', String(photos), '--burst', '5', '--size', '3000x2000'], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(made.stderr);
  const w = await openAnalysedProject(browser, { photos, home: z, viewport: { width: 1440, height: 900 } });
  const { page } = w;
  const first = await page.$eval('[data-testid=photo-tile]', (t) => t.id);
  await page.dblclick(`[id="${first}"]`);
  await page.waitForSelector('[data-testid=viewer]');
  await page.waitForTimeout(1500);

  // Answers the time from the action to the next photo's large preview drawn.
  const timed = (how) =>
    page.evaluate(async (how) => {
      const viewer = () => document.querySelector('[data-testid=viewer]');
      const before = viewer().dataset.path;
      const t0 = performance.now();
      if (how === 'step') window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
      else {
        const cells = [...document.querySelectorAll('[data-testid=viewer-cell]')];
        const at = cells.findIndex((c) => c.classList.contains('current'));
        cells[at + 5].click();
      }
      return await new Promise((done) => {
        const look = () => {
          const v = viewer();
          const img = v?.querySelector('.layer.large');
          if (v && v.dataset.path !== before && img && img.complete && img.naturalWidth > 0) done(performance.now() - t0);
          else requestAnimationFrame(look);
        };
        look();
      });
    }, how);

  const prefetched = [];
  for (let i = 0; i < steps; i++) {
    prefetched.push(await timed('step'));
    // Time to look at the photo, as a user does; the prefetch of the next ones runs meanwhile.
    await page.waitForTimeout(800);
  }
  const cold = [];
  for (let i = 0; i < Math.min(steps, Math.floor((photos - steps - 6) / 5)); i++) {
    cold.push(await timed('jump'));
    await page.waitForTimeout(800);
  }
  console.log(`${photos} photos of 3000 × 2000`);
  console.log(`next photo, prefetched: ${prefetched.length} steps, median ${ms(median(prefetched))}, max ${ms(max(prefetched))}`);
  console.log(`jump of five, not prefetched: ${cold.length} jumps, median ${ms(median(cold))}, max ${ms(max(cold))}`);
  await w.close();
} finally {
  await browser.close();
  await z.stop();
}
