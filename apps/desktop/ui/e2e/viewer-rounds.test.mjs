// The viewer opened, zoomed and closed fifty times in Chromium on a shoot of thirty 24-megapixel
// camera JPEGs, against the real zephlin: every round comes to its end (a request that is never
// answered, a lock held or a preview never delivered shows as a wait that runs out), a screenshot
// inside the viewer is taken, and the neighbours' previews are built one at a time (each is a whole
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
    // The previews and crops that failed (a build that ran out of time fails; the page then shows
    // less), from the page's own socket.
    const shows = new Map();
    const failed = [];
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
        if (m?.cmd === 'large_preview' || m?.cmd === 'photo_detail') shows.set(m.id, m);
      });
      ws.on('framereceived', (f) => {
        const m = parse(f);
        if (m && 'error' in m && shows.has(m.id)) failed.push({ ...shows.get(m.id), error: m.error });
      });
    });
    // The neighbours' builds, when the page sent each and had its answer, by the page's clock; an
    // answer is noted before the page's own handler sees it (and may send the next build).
    await page.addInitScript(() => {
      const builds = (window.zlBuilds = []);
      window.WebSocket = class extends window.WebSocket {
        constructor(...args) {
          super(...args);
          this.addEventListener('message', (e) => {
            const id = JSON.parse(String(e.data)).id;
            const b = builds.find((x) => x.id === id && x.answered === null);
            if (b) b.answered = performance.now();
          });
        }
        send(data) {
          const m = JSON.parse(String(data));
          if (m.cmd === 'large_preview' && m.args?.full === false) builds.push({ id: m.id, sent: performance.now(), answered: null });
          super.send(data);
        }
      };
    });
    await page.reload();
    await page.waitForSelector('[data-testid=open-project][data-phase=done]');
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
          await waitFor(async () => (await viewerPath(page)) === path, 'the viewer on the photo');
          await waitFor(() => drawn(page, '[data-testid=viewer-large]'), 'the large preview drawn');
        });
        await step('zoom', async () => {
          for (let i = 0; i < 5; i++) await page.keyboard.press('+');
          await waitFor(() => drawn(page, '[data-testid=viewer-detail]'), 'the sharp crop drawn');
        });
        if (round % 10 === 0) {
          await step('shot', () => page.screenshot({ path: join(outDir, `viewer-rounds-${round}.png`) }));
        }
        await step('close', async () => {
          await page.keyboard.press('Escape');
          await page.waitForSelector('[data-testid=viewer]', { state: 'detached' });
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
    // One build at a time: the next waits for the answer of the one before, or for the page's
    // patience with it (PREFETCH_PATIENCE_MS, 20 s by the page's clock) to run out.
    const builds = await page.evaluate(() => window.zlBuilds);
    const early = [];
    let most = 0;
    for (const b of builds) {
      const running = builds.filter((a) => a.sent < b.sent && (a.answered === null || a.answered > b.sent));
      most = Math.max(most, running.length + 1);
      for (const a of running) if (b.sent - a.sent < 20_000 - 1) early.push({ first: a, next: b });
    }
    console.log(`viewer rounds: ${builds.length} neighbour previews built, at most ${most} at once`);
    assert.deepEqual(early, [], 'the neighbours are built one at a time');
    assert.deepEqual(failed, [], 'every preview and crop was made');
    assert.deepEqual(w.errors, []);
  });
});
