// The projects home with many projects: time from opening the page to every card drawn, and
// to switch between the projects and the recycle bin (the list filtered each way).
//   node bench/home.mjs [projects] [runs]      (uses ZL_ZEPHLIN, else build/release or build/debug)
import { mkdirSync, writeFileSync } from 'node:fs';
import { launchBrowser, openPage, startZephlin } from '../e2e/harness.mjs';
import { dataDir, project, projectsFile } from '../e2e/seeded.mjs';

const n = Number(process.argv[2] ?? 200);
const runs = Number(process.argv[3] ?? 5);
const now = Date.now();
const projects = Array.from({ length: n }, (_, i) =>
  project(`p${i}`, `Shoot ${i}`, i % 4 === 3 ? { trashed: now - (i % 6) * 86_400_000 } : { count: i * 7 }),
);
const binned = projects.filter((p) => p.trashed).length;

const browser = await launchBrowser();
const render = [];
const toBin = [];
const back = [];
for (let r = 0; r < runs; r += 1) {
  const z = await startZephlin();
  mkdirSync(dataDir(z.home), { recursive: true });
  writeFileSync(projectsFile(z.home), JSON.stringify({ projects, activeId: null }));
  const started = Date.now();
  const { page, context } = await openPage(browser, z.url);
  await page.waitForFunction((k) => document.querySelectorAll('[data-testid=project-card]').length === k, n - binned);
  render.push(Date.now() - started);
  const time = async (label, count) => {
    const t0 = await page.evaluate(() => performance.now());
    await page.click(`.home-head .segmented >> text=${label}`);
    await page.waitForFunction((k) => document.querySelectorAll('[data-testid=project-card]').length === k, count);
    return (await page.evaluate(() => performance.now())) - t0;
  };
  toBin.push(await time('Recycle bin', binned));
  back.push(await time('Projects', n - binned));
  await context.close();
  await z.stop();
}
await browser.close();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`${n} projects (${binned} in the bin), ${runs} runs, medians:`);
console.log(`  page open to every card drawn  ${median(render).toFixed(0)} ms`);
console.log(`  projects -> recycle bin        ${median(toBin).toFixed(1)} ms`);
console.log(`  recycle bin -> projects        ${median(back).toFixed(1)} ms`);
