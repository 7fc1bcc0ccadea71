// The cull workspace with a large shoot, in Chromium through zephlin --loopback:
//   1. a full analysis of N generated photos (default 5000), recording from the page's
//      performance timeline the time to apply each "scan-decide" batch (the handler) and the
//      redraw it schedules (one per frame, the views' render included);
//   2. the time to first paint of the analysed wall when the project is opened again (the
//      cached analysis; from the page's start, so the quiet load is part of it);
//   3. frames per second while the wall scrolls, in the justified rows and in the grid, by
//      wheel and by a steady glide, counted from Chromium's performance timeline (a trace of
//      "devtools.timeline"), and the longest frame.
// Run by hand:  node bench/workspace.mjs [photos] [runs]   (ZL_ZEPHLIN picks the program)
import { readFileSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from '../e2e/harness.mjs';
import { openProject, startWorkspaceZephlin } from '../e2e/workspace.mjs';

const photos = Number(process.argv[2] ?? 5000);
const runs = Number(process.argv[3] ?? 5);
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)] ?? NaN;
const pct = (a, q) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(a.length * q))] ?? NaN;
const ms = (v) => `${v.toFixed(2)} ms`;

// Scrolls the wall under a timeline trace and tells the frames drawn. "wheel": wheel steps as a
// mouse gives them; each is one jump, and they come only every few frames, so that count says
// as much about the input as about the drawing. "glide": the wall moves 40 px every frame
// (2,400 px/s, a brisk fling), so every frame has something new to draw.
async function scrolling(page, drive) {
  const scroller = page.locator('[data-testid=wall-scroller]');
  const box = await scroller.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.$eval('[data-testid=wall-scroller]', (s) => (s.scrollTop = 0));
  const trace = join(tmpdir(), `zl-bench-trace-${process.pid}-${drive}.json`);
  await browser.startTracing(page, { path: trace, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline.frame'] });
  const t0 = await page.evaluate(() => performance.now());
  if (drive === 'wheel') {
    for (let k = 0; k < 180; k++) {
      await page.mouse.wheel(0, k < 120 ? 120 : -180);
      await page.waitForTimeout(16);
    }
  } else {
    await page.$eval(
      '[data-testid=wall-scroller]',
      (s) =>
        new Promise((done) => {
          let n = 0;
          const step = () => {
            s.scrollTop += n < 240 ? 40 : -60;
            if (++n < 360) requestAnimationFrame(step);
            else done();
          };
          requestAnimationFrame(step);
        }),
    );
  }
  const t1 = await page.evaluate(() => performance.now());
  await browser.stopTracing();
  const events = JSON.parse(readFileSync(trace, 'utf8')).traceEvents ?? [];
  if (process.env.ZL_BENCH_TRACE) console.log(`trace kept in ${trace}`);
  else rmSync(trace, { force: true });
  // DrawFrame is reported by more than one thread; count the busiest one's.
  const draws = events.filter((e) => e.name === 'DrawFrame');
  const byThread = new Map();
  for (const e of draws) byThread.set(`${e.pid}:${e.tid}`, [...(byThread.get(`${e.pid}:${e.tid}`) ?? []), e.ts]);
  const use = [...byThread.values()].sort((a, b) => b.length - a.length)[0]?.sort((a, b) => a - b) ?? [];
  const span = use.length > 1 ? (use.at(-1) - use[0]) / 1e6 : (t1 - t0) / 1000;
  const gaps = use.slice(1).map((ts, j) => (ts - use[j]) / 1000);
  const over = (limit) => gaps.filter((g) => g > limit).length;
  const top = await page.$eval('[data-testid=wall-scroller]', (s) => s.scrollHeight);
  const fps = use.length > 1 ? (use.length - 1) / span : 0;
  // The page's main thread per frame drawn, by kind (a script's time includes the layouts it forces):
  // steadier under a loaded machine than the frame counts.
  const threads = new Map();
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain') threads.set(`${e.pid}:${e.tid}`, 0);
  for (const e of events) if (threads.has(`${e.pid}:${e.tid}`)) threads.set(`${e.pid}:${e.tid}`, threads.get(`${e.pid}:${e.tid}`) + 1);
  const main = [...threads].sort((a, b) => b[1] - a[1])[0]?.[0];
  const kinds = { script: ['FunctionCall', 'EventDispatch', 'FireAnimationFrame', 'TimerFire'], style: ['UpdateLayoutTree'], layout: ['Layout'], paint: ['PrePaint', 'Paint'], layerize: ['Layerize'] };
  const spent = Object.fromEntries(Object.keys(kinds).map((k) => [k, 0]));
  for (const e of events) {
    if (e.ph !== 'X' || !e.dur || `${e.pid}:${e.tid}` !== main) continue;
    const kind = Object.keys(kinds).find((k) => kinds[k].includes(e.name));
    if (kind) spent[kind] += e.dur / 1000;
  }
  const perFrame = (v) => (v / Math.max(1, use.length)).toFixed(2);
  const total = Object.values(spent).reduce((a, b) => a + b, 0);
  const costs = Object.entries(spent).map(([k, v]) => `${k} ${perFrame(v)}`).join(', ');
  return `wall ${top} px tall, ${use.length} frames drawn in ${span.toFixed(2)} s = ${fps.toFixed(1)} fps; longest frame ${ms(Math.max(0, ...gaps))}, frames over 16.7 ms: ${over(16.7)}, over 20 ms: ${over(20)}, over 25 ms: ${over(25)}; main thread ${perFrame(total)} ms a frame (${costs}) (load ${loadavg().map((l) => l.toFixed(2)).join(' ')})`;
}

const browser = await launchBrowser();
const z = await startWorkspaceZephlin();
try {
  // 1. The full analysis.
  const made = Date.now();
  const w = await openProject(browser, { photos, home: z, viewport: { width: 1440, height: 900 } });
  console.log(`${photos} photos generated and probed in ${((Date.now() - made) / 1000).toFixed(1)} s`);
  const started = Date.now();
  await w.analyse();
  console.log(`full analysis: ${((Date.now() - started) / 1000).toFixed(1)} s`);
  const measures = await w.page.evaluate(() =>
    performance.getEntriesByType('measure').filter((m) => m.name.startsWith('zl:')).map((m) => ({ name: m.name, d: m.duration, n: m.detail })),
  );
  const decide = measures.filter((m) => m.name === 'zl:scan-decide');
  const redraw = measures.filter((m) => m.name === 'zl:redraw').map((m) => m.d);
  const batch = decide.map((m) => m.n ?? 0);
  console.log(`scan-decide: ${decide.length} batches of median ${median(batch)} photos; handler median ${ms(median(decide.map((m) => m.d)))}, p95 ${ms(pct(decide.map((m) => m.d), 0.95))}`);
  console.log(`redraw after events (views' render): ${redraw.length} frames, median ${ms(median(redraw))}, p95 ${ms(pct(redraw, 0.95))}, max ${ms(Math.max(...redraw))}`);

  // 2. First paint of the analysed wall, from the page's start: the same page loaded again
  // (its session stays; the address's secret works only once).
  const page = w.page;
  const paints = [];
  const done = [];
  await page.addInitScript(() => {
    const look = () => {
      const phase = document.querySelector('[data-testid=open-project]')?.getAttribute('data-phase');
      if (phase === 'done' && !window.zlDone) window.zlDone = performance.now();
      const img = document.querySelector('[data-testid=photo-wall] [data-testid=photo-tile] img');
      if (img && img.complete && img.naturalWidth > 0) {
        // The frame after the one that drew it is when it is on screen.
        requestAnimationFrame(() => (window.zlPaint = performance.now()));
        return;
      }
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  // When each command was sent and answered, to see where the time goes.
  const stamps = [];
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m.cmd) stamps.push({ id: m.id, cmd: m.cmd, sent: Date.now() });
      } catch {
        /* not a call */
      }
    });
    ws.on('framereceived', (f) => {
      const text = String(f.payload);
      const id = /^\{"id":(\d+)/.exec(text)?.[1];
      const s = id && stamps.findLast((x) => String(x.id) === id && !x.answered);
      if (s) Object.assign(s, { answered: Date.now(), bytes: text.length });
    });
  });
  const spans = {};
  // For experiments: ZL_BENCH_STYLE is a style sheet laid over the page's own.
  if (process.env.ZL_BENCH_STYLE) {
    await page.addInitScript((css) => {
      document.addEventListener('DOMContentLoaded', () => {
        const el = document.createElement('style');
        el.textContent = css;
        document.head.append(el);
      });
    }, process.env.ZL_BENCH_STYLE);
  }
  for (let i = 0; i < runs; i++) {
    stamps.length = 0;
    await page.reload();
    await page.waitForFunction(() => window.zlPaint, null, { timeout: 120_000 });
    const t = await page.evaluate(() => ({ paint: window.zlPaint, done: window.zlDone, origin: performance.timeOrigin }));
    paints.push(t.paint);
    done.push(t.done);
    for (const s of stamps) {
      if (!['projects_load', 'nas_ensure', 'probe_folder', 'scan_project', 'decide_photos'].includes(s.cmd) || !s.answered) continue;
      (spans[s.cmd] ??= []).push({ at: s.sent - t.origin, took: s.answered - s.sent, bytes: s.bytes });
    }
  }
  // 3. Scrolling, in both wall layouts.
  for (const layout of ['justified', 'grid']) {
    await page.evaluate((l) => localStorage.setItem('zl.layout', l), layout);
    await page.reload();
    await page.waitForFunction(() => window.zlPaint, null, { timeout: 120_000 });
    for (const drive of ['wheel', 'glide']) console.log(`${layout}, ${drive}: ${await scrolling(page, drive)}`);
  }
  await w.close();
  for (const [cmd, list] of Object.entries(spans)) {
    console.log(`  ${cmd.padEnd(14)} sent at median ${ms(median(list.map((x) => x.at)))}, answered after ${ms(median(list.map((x) => x.took)))} (${(median(list.map((x) => x.bytes)) / 1024).toFixed(0)} KiB)`);
  }
  console.log(`analysed wall: phase "done" at median ${ms(median(done))}, first tile painted at median ${ms(median(paints))} (of ${runs}, from the page's start)`);
} finally {
  await browser.close();
  await z.stop();
}
