// The photo viewer in Chromium against the real zephlin: a generated shoot with one large
// photo and one motion photo, analysed, then opened from the wall: zoom, pan and the navigator,
// sharp detail crops, prefetched neighbours, the motion clip, and stepping and closing.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, pageTimersRun, settled, waitFor } from './harness.mjs';
import { makeMotionPhoto, recordClip, writeLargeJpeg } from './media.mjs';
import { shot } from './seeded.mjs';
import { makeShoot, openAnalysedProject, startWorkspaceZephlin } from './workspace.mjs';

const COUNT = 12;
let browser;
let z;
let folder;
let big;
let live;
// One program and one page: the page's opening address works once.
let w;

before(async () => {
  browser = await launchBrowser();
  z = await startWorkspaceZephlin();
  folder = join(z.home, 'shoots', `Harbour-${COUNT}`);
  const paths = makeShoot(folder, COUNT);
  big = join(folder, 'IMG_0005.jpg');
  writeLargeJpeg(big, 4800, 3200);
  live = paths[8];
  makeMotionPhoto(live, await recordClip(browser));
  w = await openAnalysedProject(browser, { photos: COUNT, home: z });
});

after(async () => {
  await w?.close();
  await browser?.close();
  await z?.stop();
});

const viewerPath = (page) => page.getAttribute('[data-testid=viewer]', 'data-path');
const calls = (sent, cmd, pred = () => true) => sent.filter((m) => m.cmd === cmd && pred(m.args));
const transform = (page) => page.$eval('[data-testid=viewer-zoom-layer]', (el) => el.style.transform);
const imageLoaded = (page, sel) => page.$eval(sel, (img) => img.complete && img.naturalWidth > 0).catch(() => false);

async function openOn(page, path) {
  await page.locator(`[id="t-${path}"]`).scrollIntoViewIfNeeded();
  await page.dblclick(`[id="t-${path}"]`);
  await page.waitForSelector('[data-testid=viewer]');
  await waitFor(async () => (await viewerPath(page)) === path, 'the viewer on the photo');
}

describe('photo viewer', () => {
  for (const lang of ['en', 'zh-CN']) {
    it(`zooms, pans, crops, prefetches and plays the motion clip (${lang})`, async () => {
      const { page, sent } = w;
      const en = lang === 'en';
      await page.evaluate((l) => localStorage.setItem('zl.lang', l), lang);
      await page.reload();
      await page.waitForSelector('[data-testid=open-project][data-phase=done]');
      sent.length = 0;
      {
        await openOn(page, big);
        // The large preview of the photo itself, then its neighbours of the navigation list.
        await waitFor(() => calls(sent, 'large_preview', (a) => a.path === big && a.full === true).length === 1, 'the full-size preview');
        await waitFor(() => calls(sent, 'large_preview', (a) => a.full === false).length >= 3, 'the neighbours prefetched');
        await waitFor(() => imageLoaded(page, '[data-testid=viewer-large]'), 'the large preview drawn');
        // Ordinary JPEGs are drawn by the page: the overlay is never asked for.
        assert.equal(calls(sent, 'hdr_overlay_show').length, 0);

        for (let i = 0; i < 5; i++) await page.keyboard.press('+');
        await waitFor(async () => (await page.textContent('[data-testid=viewer-zoom]')) === '538%', 'the zoom text');
        const detail = await waitFor(() => calls(sent, 'photo_detail', (a) => a.path === big)[0], 'a detail crop asked');
        assert.ok(detail.args.outW >= 800, `outW ${detail.args.outW}`);
        assert.ok(detail.args.w > 0 && detail.args.w < 1 && detail.args.x > 0, JSON.stringify(detail.args));
        await waitFor(() => imageLoaded(page, '[data-testid=viewer-detail]'), 'the crop drawn');
        assert.ok(await page.isVisible('[data-testid=viewer-nav]'), 'the navigator shows while zoomed');

        // Dragging pans the picture; a small pan stays inside the crop's margin.
        const asked = calls(sent, 'photo_detail').length;
        const before = await transform(page);
        const box = await page.locator('[data-testid=viewer-frame]').boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width / 2 + 40, box.y + box.height / 2 + 20, { steps: 5 });
        await page.mouse.up();
        assert.notEqual(await transform(page), before);
        // Past the moment the settled view would have asked for a crop.
        await pageTimersRun(page, 300);
        const answers = () => JSON.stringify(calls(sent, 'photo_detail').map((m) => [m.args, w.received.find((r) => r.id === m.id)]));
        assert.equal(calls(sent, 'photo_detail').length, asked, `no new crop for a small pan: ${answers()}`);
        // Pressing the navigator's corner centres the view there.
        const nav = await page.locator('[data-testid=viewer-nav]').boundingBox();
        await page.mouse.click(nav.x + 2, nav.y + 2);
        await waitFor(async () => calls(sent, 'photo_detail').length === asked + 1, 'a crop of the new place');
        await shot(page, `viewer-${en ? 'en' : 'zh'}-zoomed`);

        await page.keyboard.press('0');
        await waitFor(async () => (await page.textContent('[data-testid=viewer-zoom]')) === '100%', 'back to 100%');
        await waitFor(async () => !(await page.isVisible('[data-testid=viewer-detail]')), 'the crop removed');
        await shot(page, `viewer-${en ? 'en' : 'zh'}`);

        // The shooting information, in the viewer's dark panel.
        await page.keyboard.press('i');
        await page.waitForSelector('[data-testid=viewer-info] [data-testid=shot-info]');
        await shot(page, `viewer-${en ? 'en' : 'zh'}-info`);
        await page.keyboard.press('i');
        await page.waitForSelector('[data-testid=viewer-info]', { state: 'detached' });

        // A quarter turn drops the photo's cached previews: the turned one is asked for.
        const asks = () => calls(sent, 'large_preview', (a) => a.path === big && a.full === true).length;
        const asked0 = asks();
        await page.keyboard.press('Control+]');
        await waitFor(() => calls(sent, 'set_rotation', (a) => a.path === big && a.deg === 90).length === 1, 'the turn');
        await waitFor(() => asks() === asked0 + 1, 'the turned preview asked for');
        await page.keyboard.press('Control+[');
        await waitFor(() => calls(sent, 'set_rotation', (a) => a.path === big && a.deg === 0).length === 1, 'the turn back');
        await waitFor(() => asks() === asked0 + 2, 'the preview asked for again');

        // Stepping moves along the navigation list; the filmstrip follows.
        const strip = await page.$$eval('[data-testid=viewer-cell]', (cells) => cells.length);
        assert.equal(strip, COUNT);
        await page.keyboard.press('ArrowRight');
        await waitFor(async () => (await viewerPath(page)) !== big, 'the next photo');

        // The motion photo: autoplay muted, then Play Live from the menu with sound.
        await page.click(`[data-testid=viewer-cell][title="${live.split('/').pop()}"]`);
        await waitFor(async () => (await viewerPath(page)) === live, 'the motion photo');
        await page.waitForSelector('[data-testid=live-pill]');
        await waitFor(() => calls(sent, 'motion_clip', (a) => a.path === live).length >= 1, 'the clip asked');
        const played = await waitFor(
          () => page.$eval('[data-testid=viewer-clip]', (v) => (v.currentTime > 0 || v.ended ? { muted: v.muted } : null)).catch(() => null),
          'the clip playing',
        );
        assert.equal(played.muted, true);
        await page.click('[data-testid=live-pill]');
        const items = await page.$$eval('[data-testid=live-menu] button', (bs) => bs.map((b) => b.textContent));
        assert.equal(items.length, 3);
        await shot(page, `viewer-${en ? 'en' : 'zh'}-live`);
        await page.click('[data-testid=live-menu] button:nth-child(2)');
        const loud = await waitFor(() => page.$eval('[data-testid=viewer-clip]', (v) => (v.muted ? null : { muted: v.muted })).catch(() => null), 'the clip with sound');
        assert.equal(loud.muted, false);

        await page.keyboard.press('Escape');
        await page.waitForSelector('[data-testid=viewer]', { state: 'detached' });
        assert.deepEqual(w.errors, []);
      }
    });
  }

  it('leaves the keys to the wall once it begins to close: a space then opens it again', async () => {
    const { page } = w;
    const path = w.paths[2];
    const tile = page.locator(`[id="t-${path}"]`);
    await tile.scrollIntoViewIfNeeded();
    await tile.click();
    await page.keyboard.press(' ');
    await waitFor(async () => (await viewerPath(page)) === path, 'the viewer on the photo');
    // The space comes while the viewer shrinks back onto its tile (a third of a second at the
    // least), as a quick hand's does, or any on a busy machine.
    await page.keyboard.press('Escape');
    await page.keyboard.press(' ');
    await settled(page);
    await page.waitForSelector('[data-testid=viewer].closing', { state: 'detached' });
    const shown = await page.evaluate(() => document.querySelector('[data-testid=viewer]')?.getAttribute('data-path') ?? null);
    assert.equal(shown, path, 'the space opened the viewer again');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=viewer]', { state: 'detached' });
    assert.deepEqual(w.errors, []);
  });
});
