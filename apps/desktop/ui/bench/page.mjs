// The page's compiled size (JavaScript, CSS, fonts, all files; raw and as compiled in,
// brotli) and its time to first paint in Chromium through zephlin --loopback.
//   node bench/page.mjs [runs]      (uses ZL_ZEPHLIN, else build/release or build/debug)
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { spawnSync } from 'node:child_process';
import { launchBrowser, openPage, startZephlin } from '../e2e/harness.mjs';

const root = new URL('..', import.meta.url).pathname;
const runs = Number(process.argv[2] ?? 10);

spawnSync('npx', ['--no-install', 'vite', 'build', '--outDir', 'bench/out', '--emptyOutDir', '--logLevel', 'warn'], { cwd: root, stdio: 'inherit' });
const dist = join(root, 'bench', 'out');
const walk = (d) => readdirSync(d).flatMap((n) => (statSync(join(d, n)).isDirectory() ? walk(join(d, n)) : [join(d, n)]));
const sums = {};
for (const f of walk(dist)) {
  const kind = f.endsWith('.js') ? 'js' : f.endsWith('.css') ? 'css' : f.endsWith('.woff2') ? 'fonts' : 'other';
  const raw = readFileSync(f);
  const packed = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  sums[kind] ??= { files: 0, raw: 0, packed: 0 };
  sums[kind].files += 1;
  sums[kind].raw += raw.length;
  sums[kind].packed += packed;
}
const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
let total = { raw: 0, packed: 0, files: 0 };
for (const [k, v] of Object.entries(sums)) {
  console.log(`${k.padEnd(6)} ${String(v.files).padStart(2)} files  ${kb(v.raw).padStart(10)} raw  ${kb(v.packed).padStart(10)} compiled in`);
  total = { raw: total.raw + v.raw, packed: total.packed + v.packed, files: total.files + v.files };
}
console.log(`total  ${String(total.files).padStart(2)} files  ${kb(total.raw).padStart(10)} raw  ${kb(total.packed).padStart(10)} compiled in`);

const browser = await launchBrowser();
const fp = [];
const fcp = [];
const ready = [];
for (let i = 0; i < runs; i++) {
  const z = await startZephlin();
  const { page, context } = await openPage(browser, z.url);
  await page.waitForSelector('[data-testid=sidebar]');
  const t = await page.evaluate(() => {
    const paint = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
    return { fp: paint['first-paint'], fcp: paint['first-contentful-paint'], ready: performance.now() };
  });
  fp.push(t.fp);
  fcp.push(t.fcp);
  ready.push(t.ready);
  await context.close();
  await z.stop();
}
await browser.close();
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
console.log(`first paint ${median(fp).toFixed(0)} ms, first contentful paint ${median(fcp).toFixed(0)} ms, frame shown by ${median(ready).toFixed(0)} ms (median of ${runs}, from the redirected page's start)`);
