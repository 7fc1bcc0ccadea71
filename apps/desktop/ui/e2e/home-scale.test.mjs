// The projects home with 200 projects against the real zephlin --loopback: how long the
// cards take to show, to search across every project and to switch to the bin. The search
// answers come from the test (through the page's own WebSocket), so that the figure is the
// page's grouping and drawing of 1,000 hits, not the index.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, startZephlin, waitFor } from './harness.mjs';
import { dataDir, projectsFile, shot } from './seeded.mjs';

const N = 200;
const HITS_EACH = 5;
const DAY = 86_400_000;

let browser;
before(async () => (browser = await launchBrowser()));
after(async () => browser?.close());

async function invoke(z, cmd, args = {}) {
  const r = await fetch(`${z.origin}/invoke/${cmd}`, {
    method: 'POST',
    headers: { 'X-Zephlin-Token': z.token },
    body: JSON.stringify(args),
  });
  const answer = await r.json();
  if ('error' in answer) throw new Error(`${cmd}: ${answer.error}`);
  return answer.ok;
}

describe('projects home at scale', () => {
  it(`shows, searches and switches ${N} projects, and tells how long each took`, async () => {
    const z = await startZephlin();
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    try {
      const samples = await invoke(z, 'samples_folder');
      const covers = readdirSync(samples).filter((n) => n.endsWith('.jpg')).sort().slice(0, 4).map((n) => join(samples, n));
      const shoots = join(z.home, 'shoots');
      const now = Date.now();
      const projects = Array.from({ length: N }, (_, i) => {
        const folder = join(shoots, `p${i}`);
        // Every third folder is not there: its card says so.
        if (i % 3 !== 2) mkdirSync(folder, { recursive: true });
        return {
          id: `p${i}`,
          name: `Shoot ${String(i).padStart(3, '0')}`,
          folders: [folder],
          overrides: {},
          keepRatio: 0.3,
          count: 100 + i,
          updated: now - i * 1000,
          cover: covers.slice(0, 1 + (i % 4)),
          ...(i % 20 === 19 ? { trashed: now - (i % 6) * DAY } : {}),
        };
      });
      mkdirSync(dataDir(z.home), { recursive: true });
      writeFileSync(projectsFile(z.home), JSON.stringify({ projects, activeId: null }));
      const listed = projects.filter((p) => p.trashed === undefined);
      const hits = listed.flatMap((p) =>
        Array.from({ length: HITS_EACH }, (_, k) => ({
          path: join(p.folders[0], `IMG_${k}.jpg`),
          name: `IMG_${k}.jpg`,
          thumb: covers[k % covers.length],
          width: 300,
          height: k % 2 ? 200 : 400,
          score: 1 - k / 10,
        })),
      );
      const fake = {
        search_status: () => ({ available: true, ready: 1, total: 1 }),
        search_photos: (args) => (args.query === 'harbour' ? hits : []),
      };
      await context.routeWebSocket(/\/ws$/, (ws) => {
        const server = ws.connectToServer();
        ws.onMessage((text) => {
          const m = JSON.parse(String(text));
          if (fake[m.cmd]) ws.send(JSON.stringify({ id: m.id, ok: fake[m.cmd](m.args ?? {}) }));
          else server.send(text);
        });
      });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));

      const started = Date.now();
      await page.goto(z.url);
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid=project-card]').length === n, listed.length);
      const shown = Date.now() - started;
      await page.waitForFunction(() => document.querySelectorAll('[data-testid=card-unreachable]').length > 0);
      assert.equal(await page.locator('[data-testid=card-unreachable]').count(), listed.filter((p) => Number(p.id.slice(1)) % 3 === 2).length);

      // From the keystroke to the drawn groups, measured in the page.
      const field = page.locator('[data-testid=search-field]');
      await field.waitFor();
      await page.evaluate(() => {
        window.__typed = 0;
        window.__drawn = 0;
        new MutationObserver(() => {
          if (!window.__drawn && document.querySelectorAll('[data-testid=hit-group]').length > 0) window.__drawn = performance.now();
        }).observe(document.body, { subtree: true, childList: true });
        document.querySelector('[data-testid=search-field]').addEventListener('input', () => (window.__typed ||= performance.now()), { once: true });
      });
      await field.fill('harbour');
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid=hit-group]').length === n, listed.length);
      const searched = await page.evaluate(() => window.__drawn - window.__typed);
      assert.equal(await page.locator('[data-testid=hit-group] button.hit').count(), listed.length * HITS_EACH);
      await shot(page, 'projects-en-search');
      const clearedAt = Date.now();
      await field.fill('');
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid=project-card]').length === n, listed.length);
      const cleared = Date.now() - clearedAt;

      const binAt = Date.now();
      await page.click('text=Recycle bin');
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid=project-card]').length === n, N - listed.length);
      const toBin = Date.now() - binAt;
      await page.click('.segmented button >> nth=0');
      await waitFor(async () => (await page.locator('[data-testid=project-card]').count()) === listed.length, 'the projects again');
      await shot(page, 'projects-en-200');

      console.log(`home-scale: ${listed.length} cards shown ${shown} ms after opening; ${listed.length * HITS_EACH} hits drawn ${Math.round(searched)} ms after the keystroke (250 ms of it the query pause); cards back ${cleared} ms after clearing; bin in ${toBin} ms`);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await z.stop();
    }
  });
});
