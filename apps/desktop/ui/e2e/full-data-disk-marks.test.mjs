// Marks made while the data disk is full, in Chromium against the real zephlin: the program's
// data folder is a small tmpfs, filled to the last page once a shoot has been analysed and one
// photo kept. Two photos marked then stay on the wall, and the workspace says, in English and
// in Chinese, that the project could not be saved, naming the full folder, and that Zephlin
// keeps trying. Once there is room the marks reach "projects.json" with no further change while
// the tab stays open; and with the tab closed and the program quit as soon as there is room,
// every mark is there at the next start.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fillVolume, launchBrowser, openPage, startZephlin, waitFor } from './harness.mjs';
import { projectsFile, shot } from './seeded.mjs';
import { installModels, openAnalysedProject } from './workspace.mjs';

const PHOTOS = 6;
let browser;
const mounted = [];
const stops = [];

before(async () => {
  browser = await launchBrowser();
});

// Each case ends its program when it is done; these are for a case that failed on the way.
after(async () => {
  for (const stop of stops) await stop().catch(() => {});
  for (const m of mounted) spawnSync('umount', ['-l', m]);
  await browser?.close();
});

// Ends the program and takes its tmpfs down first, since the program's end removes its home.
async function end(z, data) {
  spawnSync('umount', ['-l', data]);
  await z.stop();
}

// A zephlin whose data folder is a tmpfs of its own; every call of the page is traced on its
// standard error.
async function onSmallDataDisk() {
  const home = mkdtempSync(join(tmpdir(), 'zl-e2e-'));
  const data = join(home, 'data', 'com.zephlin.app');
  mkdirSync(data, { recursive: true, mode: 0o700 });
  const m = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=64m,mode=0700', 'tmpfs', data], { encoding: 'utf8' });
  if (m.status !== 0) throw new Error(`a tmpfs cannot be mounted here (CI runs as root): ${m.stderr}`);
  mounted.push(data);
  const z = await startZephlin({ ZL_INVOKE_TRACE: '1' }, home);
  installModels(z.home);
  return { z, data };
}

const name = (path) => path.slice(path.lastIndexOf('/') + 1);
// The project's marks in "projects.json", by file name.
function storedMarks(home) {
  const p = JSON.parse(readFileSync(projectsFile(home), 'utf8')).projects.find((q) => q.id === 'shoot');
  return Object.fromEntries(Object.entries(p.overrides ?? {}).map(([k, v]) => [name(k), v]));
}

const TEXTS = {
  'en-US': (data) => ({
    head: `The project could not be saved to disk (Not enough disk space in ${data}: `,
    tail: 'What you did is still on screen, and Zephlin keeps trying to save it every few seconds and before it closes; check disk space and permissions.',
  }),
  'zh-CN': (data) => ({
    head: `项目没能存到磁盘（${data} 所在的磁盘空间不够：还需要 `,
    tail: '你做的仍在屏幕上，泽林每隔几秒会再试着存一次，关闭前也会再存；请检查磁盘空间和权限。',
  }),
};

// One photo kept while there is room, the disk filled, two photos marked for review: answers
// the marks the wall shows, once the workspace has said that they could not be saved.
async function markOnFullDisk(w, data, locale) {
  const { page } = w;
  const order = await page.$$eval('[data-testid=photo-tile]', (ts) => ts.map((t) => t.id.slice(2)));
  await page.locator(`[id="t-${order[0]}"]`).click();
  await page.keyboard.press('p');
  const kept = { [name(order[0])]: 'keep' };
  await waitFor(() => JSON.stringify(storedMarks(w.z.home)) === JSON.stringify(kept), 'the keep saved while there is room');
  fillVolume(data);
  await page.keyboard.press('r');
  await page.keyboard.press('r');
  const want = { ...kept, [name(order[1])]: 'review', [name(order[2])]: 'review' };
  const line = page.locator('[data-testid=save-error]');
  await line.waitFor();
  const said = (await line.locator('span').textContent()).trim();
  const say = TEXTS[locale](data);
  assert.ok(said.startsWith(say.head) && said.endsWith(say.tail), said);
  for (const path of order.slice(1, 3)) {
    await waitFor(async () => /\bstate-review\b/.test((await page.locator(`[id="t-${path}"]`).getAttribute('class')) ?? ''), 'the review mark on the tile');
  }
  assert.deepEqual(storedMarks(w.z.home), kept);
  await shot(page, `full-data-disk-marks-${locale}`);
  return { want, marked: order.slice(0, 3) };
}

describe('marks on a full data disk', () => {
  it('saves them once there is room while the tab stays open, with no other change (en-US)', async () => {
    const { z, data } = await onSmallDataDisk();
    stops.push(() => z.stop());
    const w = await openAnalysedProject(browser, { photos: PHOTOS, home: z, locale: 'en-US', settings: { learn: false } });
    stops.push(() => w.close());
    try {
      const { want } = await markOnFullDisk(w, data, 'en-US');
      rmSync(join(data, 'filler'));
      await waitFor(() => JSON.stringify(storedMarks(z.home)) === JSON.stringify(want), 'the marks saved by a retry');
      await w.page.locator('[data-testid=save-error]').waitFor({ state: 'detached' });
      assert.deepEqual(w.errors, []);
    } finally {
      await w.close();
      await end(z, data);
    }
  });

  it('has every mark at the next start when the tab is closed and the program quit as soon as there is room (zh-CN)', async () => {
    const { z, data } = await onSmallDataDisk();
    let peer = z;
    stops.push(() => peer.stop());
    const w = await openAnalysedProject(browser, { photos: PHOTOS, home: z, locale: 'zh-CN', settings: { learn: false } });
    const { want, marked } = await markOnFullDisk(w, data, 'zh-CN');
    // The saves the program has been handed so far, from its trace of the page's calls.
    const saves = () => (z.log().match(/^zephlin: invoke projects_save /gm) ?? []).length;
    const before = saves();
    rmSync(join(data, 'filler'));
    await w.page.close();
    // The tab sent what it had not seen kept as it went; the program quits while that save may
    // still run.
    await waitFor(() => saves() > before, 'the closed tab\'s last save handed to the program');
    await w.context.close();
    peer = await z.restart();
    assert.deepEqual(storedMarks(peer.home), want);
    // The next start's page shows them.
    const t = await openPage(browser, peer.url, { locale: 'zh-CN' });
    try {
      await t.page.waitForSelector('[data-testid=open-project][data-phase=done]');
      const states = [];
      for (const path of marked) states.push(((await t.page.locator(`[id="t-${path}"]`).getAttribute('class')) ?? '').match(/state-(\w+)/)?.[1]);
      assert.deepEqual(states, ['keep', 'review', 'review']);
      await shot(t.page, 'full-data-disk-marks-next-start-zh-CN');
      assert.deepEqual(t.errors, []);
    } finally {
      await t.context.close();
      await end(peer, data);
    }
  });
});
