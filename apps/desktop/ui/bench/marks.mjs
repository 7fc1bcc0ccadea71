// Key to mark on a wall of many analysed photos: from the key's event to the mark drawn on
// its tile (the next painted frame), and to the project list's save sent to zephlin (300 ms
// after the last change, by design); then one write_marks call of the marks made.
//   node bench/marks.mjs [photos] [presses]    (uses ZL_ZEPHLIN, else build/release or build/debug)
import { launchBrowser } from '../e2e/harness.mjs';
import { openAnalysedProject } from '../e2e/workspace.mjs';

const n = Number(process.argv[2] ?? 5000);
const presses = Number(process.argv[3] ?? 40);

const browser = await launchBrowser();
const started = Date.now();
const w = await openAnalysedProject(browser, { photos: n, settings: { learn: false } });
const prepared = Date.now() - started;
const { page } = w;

// Stamps in the page: the key's event time, the frame after the tile took its mark.
await page.evaluate(() => {
  const log = (window.__bench = { keys: [], drawn: [] });
  window.addEventListener('keydown', (e) => log.keys.push(e.timeStamp), { capture: true });
  new MutationObserver((records) => {
    for (const r of records) {
      const el = r.target;
      if (el.classList?.contains('photo-tile') && /state-(keep|reject|review)/.test(el.className) && el.className !== r.oldValue) {
        const at = performance.now();
        requestAnimationFrame(() => log.drawn.push({ at, painted: performance.now() }));
        return;
      }
    }
  }).observe(document.querySelector('[data-testid=photo-wall]'), { subtree: true, attributes: true, attributeFilter: ['class'], attributeOldValue: true });
});

await page.locator('[data-testid=photo-tile].interactive').first().click();
const toDrawn = [];
const toSaved = [];
const keys = ['p', 'x', 'r'];
for (let i = 0; i < presses; i++) {
  const saves = w.sent.filter((m) => m.cmd === 'projects_save').length;
  const drawn = await page.evaluate(() => window.__bench.drawn.length);
  await page.keyboard.press(keys[i % keys.length]);
  await page.waitForFunction((k) => window.__bench.drawn.length > k, drawn, { timeout: 10_000 });
  const t0 = Date.now();
  while (w.sent.filter((m) => m.cmd === 'projects_save').length === saves && Date.now() - t0 < 5000) await new Promise((r) => setTimeout(r, 2));
  const sentAt = await page.evaluate(() => performance.now());
  const { key, painted } = await page.evaluate(() => ({ key: window.__bench.keys.at(-1), painted: window.__bench.drawn.at(-1).painted }));
  toDrawn.push(painted - key);
  toSaved.push(sentAt - key);
}

const last = w.sent.filter((m) => m.cmd === 'projects_save').at(-1);
const overrides = JSON.parse(last.args.json).projects.find((p) => p.id === w.project.id).overrides;
const items = Object.entries(overrides).map(([path, state]) => ({ path, state, score: 0.5, stars: null }));
// The page's bridge is not reachable from here; a second socket of the page's origin speaks
// the same channel.
const writeMs = await page.evaluate(
  async (args) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    await new Promise((r) => (ws.onopen = r));
    const t = performance.now();
    ws.send(JSON.stringify({ id: 1, cmd: 'write_marks', args }));
    await new Promise((r) => (ws.onmessage = (e) => JSON.parse(e.data).id === 1 && r()));
    const ms = performance.now() - t;
    ws.close();
    return ms;
  },
  { items, stars: true, labels: true },
);

await w.close();
await browser.close();
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const pct = (xs, p) => sorted(xs)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];
const f = (x) => x.toFixed(1);
console.log(`wall of ${n} photos (prepared in ${(prepared / 1000).toFixed(0)} s), ${presses} presses`);
console.log(`key -> mark painted:   median ${f(pct(toDrawn, 50))} ms, p95 ${f(pct(toDrawn, 95))} ms, max ${f(Math.max(...toDrawn))} ms`);
console.log(`key -> projects_save:  median ${f(pct(toSaved, 50))} ms, p95 ${f(pct(toSaved, 95))} ms (includes the 300 ms save delay)`);
console.log(`write_marks of ${items.length} photos: ${f(writeMs)} ms`);
