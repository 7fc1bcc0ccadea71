// Key to mark on a wall of many analysed photos: from the key's event to the tile's class
// taking the mark, to the frame after it (the mark on screen), and to the project list's save
// sent to zephlin (300 ms after the last change, by design); then one write_marks call of the
// marks made.
//   node bench/marks.mjs [photos] [presses]    (uses ZL_ZEPHLIN, else build/release or build/debug)
import { launchBrowser } from '../e2e/harness.mjs';
import { openAnalysedProject } from '../e2e/workspace.mjs';

const n = Number(process.argv[2] ?? 5000);
const presses = Number(process.argv[3] ?? 40);

const browser = await launchBrowser();
const started = Date.now();
const w = await openAnalysedProject(browser, { photos: n, settings: { learn: false, autoAdvance: false } });
const prepared = Date.now() - started;
const { page } = w;

// In the page: from the key's event to the frame after the selected tile shows the mark
// asked for (its class is set before that frame is painted).
await page.evaluate(() => {
  window.__bench = { drawn: [], set: [] };
  // When the tile's class took the mark (before any frame).
  new MutationObserver(() => {
    const b = window.__bench;
    const el = document.getElementById(b.tile);
    if (b.key !== undefined && el?.classList.contains(`state-${b.want}`)) {
      b.set.push(performance.now() - b.key);
      b.key = undefined;
    }
  }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['class'], childList: true });
  window.addEventListener(
    'keydown',
    (e) => {
      const { tile, want } = window.__bench;
      window.__bench.key = e.timeStamp;
      const poll = () => {
        const el = document.getElementById(tile);
        if (el?.classList.contains(`state-${want}`)) requestAnimationFrame(() => window.__bench.drawn.push(performance.now() - e.timeStamp));
        else requestAnimationFrame(poll);
      };
      requestAnimationFrame(poll);
    },
    { capture: true },
  );
});

const first = page.locator('[data-testid=photo-tile].interactive').first();
const tile = await first.getAttribute('id');
await first.click();
const toDrawn = [];
const toSet = [];
const toSaved = [];
// The same photo each time (moving on is off), its mark changing with every press.
const keys = [['x', 'reject'], ['r', 'review'], ['p', 'keep']];
for (let i = 0; i < presses; i++) {
  const [key, want] = keys[i % keys.length];
  const saves = w.sent.filter((m) => m.cmd === 'projects_save').length;
  const drawn = await page.evaluate(({ tile, want }) => (Object.assign(window.__bench, { tile, want }), window.__bench.drawn.length), { tile, want });
  const t0 = await page.evaluate(() => performance.now());
  await page.keyboard.press(key);
  await page.waitForFunction((k) => window.__bench.drawn.length > k, drawn, { timeout: 10_000 });
  toDrawn.push(await page.evaluate(() => window.__bench.drawn.at(-1)));
  toSet.push(await page.evaluate(() => window.__bench.set.at(-1) ?? NaN));
  while (w.sent.filter((m) => m.cmd === 'projects_save').length === saves) await new Promise((r) => setTimeout(r, 2));
  toSaved.push((await page.evaluate(() => performance.now())) - t0);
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
console.log(`key -> tile class set:  median ${f(pct(toSet, 50))} ms, p95 ${f(pct(toSet, 95))} ms, max ${f(Math.max(...toSet))} ms`);
console.log(`key -> mark painted:   median ${f(pct(toDrawn, 50))} ms, p95 ${f(pct(toDrawn, 95))} ms, max ${f(Math.max(...toDrawn))} ms`);
console.log(`key -> projects_save sent (seen by the test):  median ${f(pct(toSaved, 50))} ms, p95 ${f(pct(toSaved, 95))} ms (includes the 300 ms save delay)`);
console.log(`write_marks of ${items.length} photos: ${f(writeMs)} ms`);
