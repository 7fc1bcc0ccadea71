// The viewer opened, zoomed and closed fifty times in Chromium on a shoot of thirty 24-megapixel
// camera JPEGs, against the real zephlin: every round ends within a bound (a request that is never
// answered, a lock held or a preview never delivered shows as a stall), a screenshot inside the
// viewer is taken in time, and the neighbours' previews are built one at a time (each is a whole
// decode of a camera file; piled up, they hold back the crop of the photo on screen). Each step's
// time is logged.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, outDir, waitFor } from './harness.mjs';
import { makeCameraShoot } from './media.mjs';
import { openAnalysedProject, startWorkspaceZephlin } from './workspace.mjs';

const COUNT = 30;
const ROUNDS = 50;
// A round is about 2.5 s on an idle machine; a loaded 2-core machine with the debug build takes
// several times that, a stall takes well over a minute.
const ROUND_LIMIT_MS = 45_000;
const STEP_MS = 40_000;

let browser;
let z;
let w;

before(async () => {
  browser = await launchBrowser();
  z = await startWorkspaceZephlin();
  await makeCameraShoot(join(z.home, 'shoots', `Harbour-${COUNT}`), COUNT);
  w = await openAnalysedProject(browser, { photos: COUNT, home: z, settings: { learn: false } });
});

after(async () => {
  await w?.close();
  await browser?.close();
  await z?.stop();
});

const viewerPath = (page) => page.getAttribute('[data-testid=viewer]', 'data-path').catch(() => null);
const drawn = (page, sel) => page.$eval(sel, (img) => img.complete && img.naturalWidth > 0).catch(() => false);

describe('the viewer on a shoot of camera JPEGs', () => {
  it(`opens, zooms and closes ${ROUNDS} times without a stall`, async () => {
    const { page } = w;
    // The neighbours' previews in flight at once, from the page's own socket.
    const prefetching = new Set();
    let most = 0;
    const parse = (f) => {
      try {
        return JSON.parse(String(f.payload));
      } catch {
        return null;
      }
    };
    page.on('websocket', (ws) => {
      ws.on('framesent', (f) => {
        const m = parse(f);
        if (m?.cmd !== 'large_preview' || m.args?.full !== false) return;
        prefetching.add(m.id);
        most = Math.max(most, prefetching.size);
      });
      ws.on('framereceived', (f) => prefetching.delete(parse(f)?.id));
    });
    await page.reload();
    await page.waitForSelector('[data-testid=open-project][data-phase=done]', { timeout: 60_000 });
    await page.waitForSelector('[data-testid=photo-tile]');
    // Near-duplicates may share one tile; every tile the wall shows takes its turns.
    const order = await page.$$eval('[data-testid=photo-tile]', (ts) => ts.map((t) => t.id.slice(2)));
    assert.ok(order.length >= COUNT / 2, `${order.length} tiles`);
    const rounds = [];
    for (let round = 0; round < ROUNDS; round++) {
      const path = order[(round * 7) % order.length];
      const times = {};
      const began = Date.now();
      let mark = began;
      const step = async (name, work) => {
        await work();
        const now = Date.now();
        times[name] = now - mark;
        mark = now;
      };
      try {
        await step('open', async () => {
          const tile = page.locator(`[id="t-${path}"]`);
          await tile.scrollIntoViewIfNeeded();
          await tile.dblclick();
          await waitFor(async () => (await viewerPath(page)) === path, 'the viewer on the photo', STEP_MS);
          await waitFor(() => drawn(page, '[data-testid=viewer-large]'), 'the large preview drawn', STEP_MS);
        });
        await step('zoom', async () => {
          for (let i = 0; i < 5; i++) await page.keyboard.press('+');
          await waitFor(() => drawn(page, '[data-testid=viewer-detail]'), 'the sharp crop drawn', STEP_MS);
        });
        if (round % 10 === 0) {
          await step('shot', () => page.screenshot({ path: join(outDir, `viewer-rounds-${round}.png`), timeout: STEP_MS }));
        }
        await step('close', async () => {
          await page.keyboard.press('Escape');
          await page.waitForSelector('[data-testid=viewer]', { state: 'detached', timeout: STEP_MS });
        });
      } catch (e) {
        throw new Error(`round ${round} (${path.slice(path.lastIndexOf('/') + 1)}) after ${JSON.stringify(times)}: ${e.message}`, { cause: e });
      }
      const total = Date.now() - began;
      rounds.push({ round, total, ...times });
      console.log(`viewer round ${String(round).padStart(2)}: ${Object.entries(times).map(([k, v]) => `${k} ${v} ms`).join(', ')}, total ${total} ms`);
    }
    const totals = rounds.map((r) => r.total).sort((a, b) => a - b);
    console.log(`viewer rounds: median ${totals[Math.floor(totals.length / 2)]} ms, slowest ${totals.at(-1)} ms, all ${totals.reduce((a, b) => a + b, 0)} ms`);
    console.log(`viewer rounds: at most ${most} neighbour previews built at once`);
    const slow = rounds.filter((r) => r.total > ROUND_LIMIT_MS);
    assert.deepEqual(slow, [], `rounds over ${ROUND_LIMIT_MS} ms`);
    assert.equal(most, 1, 'the neighbours are built one at a time');
    assert.deepEqual(w.errors, []);
  });
});
