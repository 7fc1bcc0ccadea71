// The cull workspace in Chromium against the real zephlin: a shoot of 300 generated photos in
// bursts probed, analysed with live decisions and the banner, then laid out in every layout
// and sort with its group boundaries, filtered with its counts, the inspector's reasons, and
// its selection and scroll kept over a trip to the projects home. The cases share one
// program and one page, in order.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, outDir, waitFor } from './harness.mjs';
import { shot } from './seeded.mjs';
import { openProject } from './workspace.mjs';

let browser;
let w;
before(async () => {
  browser = await launchBrowser();
  // A keep cap, so that the analysis keeps, reviews and rejects.
  w = await openProject(browser, { photos: 300, project: { keepCap: 0.3 } });
});
after(async () => {
  await w?.close();
  await browser?.close();
});

const tiles = () =>
  w.page.$$eval('[data-testid=photo-tile]', (ts) =>
    ts.map((t) => {
      const r = t.getBoundingClientRect();
      return { path: t.id.slice(2), cls: t.className, left: r.left, top: r.top, width: r.width, height: r.height };
    }),
  );

// The tiles once they have glided to their places (the wall draws them in list order).
async function settled() {
  let last = '';
  for (;;) {
    const now = await tiles();
    const key = JSON.stringify(now);
    if (key === last) return now;
    last = key;
    await w.page.waitForTimeout(150);
  }
}

async function choose(menuItem) {
  await w.page.click('[data-testid=view-menu]');
  await w.page.click(`.view-menu-panel >> text="${menuItem}"`);
}

// The analysed photos as the page holds them: every event's photo with the answer merged over it.
function analysed() {
  const byPath = new Map();
  for (const m of w.received) {
    if (m.event === 'scan-photo') byPath.set(m.payload.path, m.payload);
    if (m.event === 'scan-photos') for (const p of m.payload) byPath.set(p.path, p);
  }
  const call = w.sent.find((m) => m.cmd === 'scan_project' && m.args.quiet === false);
  const answer = w.received.find((m) => m.id === call.id).ok;
  return answer.map((p) => ({ ...byPath.get(p.path), ...p }));
}

describe('cull workspace', () => {
  it('probes, analyses with live decisions and the banner, and shows the analysed wall', async () => {
    const { page, sent, received } = w;
    assert.equal(await w.phase(), 'ready');
    const probe = sent.find((m) => m.cmd === 'probe_folder');
    assert.deepEqual(probe.args, { dirs: [w.folder], compute: 'auto', quality: 'fast' });
    await waitFor(async () => (await page.textContent('[data-testid=ready-count]')) === '300', 'the count of photos to analyse');
    await shot(page, 'workspace-en-ready');

    // Watches, frame by frame, for a tile marked while the analysis still runs.
    await page.evaluate(() => {
      window.zlSawLive = false;
      const look = () => {
        const phase = document.querySelector('[data-testid=open-project]')?.getAttribute('data-phase');
        if (phase === 'scanning' && document.querySelector('[data-testid=photo-tile][class*="state-"]')) window.zlSawLive = true;
        if (phase !== 'done') requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    await page.click('[data-testid=ready-stage] button.primary');
    await page.waitForSelector('[data-testid=scan-banner]', { timeout: 60_000 });
    const scan = await waitFor(() => sent.find((m) => m.cmd === 'scan_project' && m.args.quiet === false), 'scan_project');
    assert.deepEqual(scan.args, {
      key: 'shoot',
      dirs: [w.folder],
      compute: 'auto',
      quality: 'fast',
      learn: true,
      quiet: false,
      force: false,
      eyeMethod: 'mediapipe',
      live: { keep_ratio: 0.3, pick_mode: 'diverse', one_per_group: false, overrides: {} },
    });
    await waitFor(async () => (await page.$$('[data-testid=photo-tile].interactive')).length > 0, 'an analysed tile', 60_000);
    assert.match(await page.textContent('[data-testid=scan-banner]'), /Analyzing on this computer\s*\d+ \/ 300/);
    assert.match(await page.textContent('[data-testid=scan-banner]'), /Stop analysis/);
    await shot(page, 'workspace-en-scanning');

    await page.waitForSelector('[data-testid=open-project][data-phase=done]', { timeout: 300_000 });
    assert.ok(received.some((m) => m.event === 'scan-decide'), 'live decisions arrived');
    assert.equal(await page.evaluate(() => window.zlSawLive), true, 'a tile showed its live decision during the analysis');
    await page.waitForSelector('[data-testid=done-banner]');
    const banner = await page.textContent('[data-testid=done-banner]');
    const [, keep, review, reject] = /Analysis complete\s*(\d+) kept · (\d+) to review · (\d+) rejected/.exec(banner).map(Number);
    assert.equal(keep + review + reject, 300);
    assert.ok(keep > 0 && review > 0 && reject > 0, banner);
    await shot(page, 'workspace-en-done');
    assert.equal(await page.textContent('[data-testid=photo-count]'), '300 photos');
    assert.equal(await page.textContent('[data-testid=handled]'), 'Reviewed 0 / 300');
    const decide = sent.find((m) => m.cmd === 'decide_photos');
    assert.deepEqual(decide.args, { key: 'shoot', keepRatio: 0.3, pickMode: 'diverse', onePerGroup: false, overrides: {}, knownRev: null });
    // The filter panel counts what the banner said.
    for (const [state, n] of [
      ['all', 300],
      ['keep', keep],
      ['review', review],
      ['reject', reject],
    ]) {
      await waitFor(async () => (await page.textContent(`[data-testid=fp-count-${state}]`)) === String(n), `the ${state} count`);
    }
    assert.ok((await tiles()).length < 300, 'only the virtual window is drawn');
    // The banner goes once the reveal is over.
    await page.waitForSelector('[data-testid=done-banner]', { state: 'detached', timeout: 10_000 });
    assert.deepEqual(w.errors, []);
  });

  it('sorts by group with gaps at group ends, by file order, capture time and score', async () => {
    const photos = analysed();
    const byPath = new Map(photos.map((p) => [p.path, p]));
    const rank = new Map();
    for (const p of photos) if (!rank.has(p.group)) rank.set(p.group, rank.size);
    const expected = {
      'Group similar': photos.slice().sort((a, b) => rank.get(a.group) - rank.get(b.group) || b.score - a.score),
      'File order': photos.slice(),
      'Capture time': photos.slice().sort((a, b) => (a.taken_at ?? 0) - (b.taken_at ?? 0)),
      Score: photos.slice().sort((a, b) => b.score - a.score),
    };
    for (const [name, list] of Object.entries(expected)) {
      await choose(name);
      await waitFor(async () => (await tiles())[0]?.path === list[0].path, `${name} first`);
      const shown = await settled();
      assert.deepEqual(
        shown.map((t) => t.path),
        list.slice(0, shown.length).map((p) => p.path),
        name,
      );
      if (name !== 'Group similar') continue;
      // Within a row, a group that has more members and ends there leaves 12 px, others 6.
      const members = new Map();
      for (const p of photos) members.set(p.group, (members.get(p.group) ?? 0) + 1);
      let ends = 0;
      for (let i = 0; i + 1 < shown.length; i++) {
        const a = shown[i];
        const b = shown[i + 1];
        if (Math.abs(a.top - b.top) > 1) continue;
        const ga = byPath.get(a.path).group;
        const end = ga !== byPath.get(b.path).group && members.get(ga) > 1;
        const gap = b.left - (a.left + a.width);
        assert.ok(Math.abs(gap - (end ? 12 : 6)) < 1, `gap ${gap} after ${a.path}`);
        if (end) ends++;
      }
      assert.ok(ends > 0, 'a group ends inside a row');
      await shot(w.page, 'workspace-en-groups');
    }
    await choose('Group similar');
  });

  it('shows every layout', async () => {
    const { page } = w;
    await choose('Thumbnails');
    const grid = await tiles();
    assert.ok(grid.every((t) => Math.abs(t.width - t.height) < 0.6), 'square cells');
    await choose('Single');
    await page.waitForSelector('[data-testid=single-view] [data-testid=single-photo]');
    assert.match(await page.textContent('[data-testid=single-pos]'), /^1 \/ 300$/);
    await shot(page, 'workspace-en-single');
    await choose('Compare');
    await page.waitForSelector('[data-testid=compare-view]');
    // The first photo may stand alone; the view then offers the next burst.
    if (await page.$('[data-testid=compare-view][data-empty]')) await page.click('text=Jump to the next group of similar shots');
    await waitFor(async () => (await page.$$('[data-testid=cmp-cell]')).length >= 2, 'two photos side by side');
    await shot(page, 'workspace-en-compare');
    await choose('Rows');
    await page.waitForSelector('[data-testid=photo-wall].justified');
  });

  it('filters by status, and the inspector gives the reasons for keep, review and reject', async () => {
    const { page } = w;
    for (const [state, reason] of [
      ['keep', /./],
      ['review', /./],
      ['reject', /./],
    ]) {
      await page.click(`#fp-${state}`);
      // The selected photo stays in view whatever its state.
      await waitFor(async () => {
        const shown = await tiles();
        return shown.length > 1 && shown.filter((t) => !t.cls.includes(`state-${state}`)).length <= 1;
      }, `only ${state} tiles`);
      await page.click(`[data-testid=photo-tile][class*="state-${state}"] >> nth=0`);
      const reasons = page.locator('[data-testid=inspector-reasons]');
      await reasons.waitFor();
      assert.match(await reasons.textContent(), reason);
      await shot(page, `workspace-en-inspector-${state}`);
    }
    await page.click('#fp-all');
  });

  it('keeps the selection and the scroll offset over a trip to the projects home', async () => {
    const { page } = w;
    await page.$eval('[data-testid=wall-scroller]', (s) => s.scrollTo({ top: 900 }));
    await waitFor(() => page.$eval('[data-testid=wall-scroller]', (s) => Math.abs(s.scrollTop - 900) < 2), 'the scroll');
    const target = (await tiles()).find((t) => t.top > 200 && t.cls.includes('interactive'));
    await page.click(`[id="t-${target.path}"]`);
    await page.waitForSelector('.wall-frame.selected');
    const left = await page.$eval('[data-testid=wall-scroller]', (s) => s.scrollTop);
    assert.ok(left > 300, `scrolled down (${left})`);
    await page.click('text=All projects');
    await page.waitForSelector('[data-testid=project-card]');
    await page.click('[data-testid=project-card]');
    await page.waitForSelector('[data-testid=open-project][data-phase=done]', { timeout: 60_000 });
    let at = null;
    await waitFor(async () => Math.abs((at = await page.$eval('[data-testid=wall-scroller]', (s) => s.scrollTop)) - left) < 2, 'the scroll put back').catch((e) => {
      throw new Error(`${e.message}: at ${at}, left at ${left}`);
    });
    // The same photo is selected: the inspector shows it.
    await waitFor(async () => ((await page.textContent('[data-testid=inspector]')) ?? '').includes(target.path.split('/').pop()), 'the selection put back');
    // Coming back found everything cached: a quiet load.
    assert.equal(w.sent.filter((m) => m.cmd === 'scan_project').at(-1).args.quiet, true);
    assert.deepEqual(w.errors, []);
  });
});

describe('cull workspace in Chinese', () => {
  it('shows the ready screen, the banner while analysing and the finished wall', async () => {
    const zh = await openProject(browser, { photos: 120, locale: 'zh-CN', project: { keepCap: 0.3 } });
    try {
      const { page } = zh;
      await waitFor(async () => (await page.textContent('[data-testid=ready-count]')) === '120', 'the count');
      await shot(page, 'workspace-zh-ready');
      await page.click('[data-testid=ready-stage] button.primary');
      const banner = page.locator('[data-testid=scan-banner]');
      await banner.waitFor({ timeout: 60_000 });
      assert.match(await banner.textContent(), /正在本机分析/);
      await page.screenshot({ path: `${outDir}/workspace-zh-scanning.png` });
      await page.waitForSelector('[data-testid=done-banner]', { timeout: 300_000 });
      assert.match(await page.textContent('[data-testid=done-banner]'), /分析完成\s*保留 \d+ · 待定 \d+ · 淘汰 \d+/);
      await shot(page, 'workspace-zh-done');
      assert.deepEqual(zh.errors, []);
    } finally {
      await zh.close();
    }
  });
});
