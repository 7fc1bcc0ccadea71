// The cull workspace in Chromium against the real zephlin: a shoot of 300 generated photos in
// bursts probed, analysed with live decisions and the banner, then laid out in every layout
// and sort with its group boundaries, filtered with its counts, the inspector's reasons, and
// its selection and scroll kept over a trip to the projects home, re-ranked with a learnt
// taste, and the busy dialog when another project is started meanwhile. The cases share one
// program and one page, in order. Then a project on a NAS share of a real Samba server:
// read into its mirror, switched off, and out of reach with and without the mirror.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPage, outDir, settled, waitFor } from './harness.mjs';
import { startSamba } from './peers.mjs';
import { projectsFile, shot } from './seeded.mjs';
import { makeShoot, openProject, startWorkspaceZephlin } from './workspace.mjs';

let browser;
let w;
before(async () => {
  browser = await launchBrowser();
  // A keep cap, so that the analysis keeps, reviews and rejects; a second, small project
  // to start while this one analyses.
  w = await openProject(browser, { photos: 300, project: { keepCap: 0.3 }, others: [{ id: 'cove', name: 'Cove', photos: 10 }] });
  stamp(w.sent, w.received);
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

// The tiles once they have glided to their places (the wall draws them in list order): the
// same after the page has settled twice.
async function placed() {
  for (let last = ''; ; ) {
    await settled(w.page);
    const now = await tiles();
    const key = JSON.stringify(now);
    if (key === last) return now;
    last = key;
  }
}

// Numbers the messages of both directions in the order they passed, so a test can tell
// which came first.
let seq = 0;
function stamp(...lists) {
  for (const list of lists) {
    const push = list.push.bind(list);
    list.push = (...items) => {
      for (const m of items) m.seq = ++seq;
      return push(...items);
    };
  }
}

const replyTo = (call) => w.received.find((m) => m.id === call.id);

// The last decide_photos answer as path -> state letter (an answer under a known revision
// leaves out the paths: they are those of the last answer that gave them).
function decided() {
  const ids = new Set(w.sent.filter((m) => m.cmd === 'decide_photos').map((m) => m.id));
  const answers = w.received.filter((m) => ids.has(m.id) && typeof m.ok?.states === 'string');
  const paths = answers.findLast((m) => Array.isArray(m.ok.paths))?.ok.paths ?? [];
  const states = answers.at(-1)?.ok.states ?? '';
  return new Map(paths.map((p, i) => [p, states[i]]));
}

const counted = (states, letter) => [...states.values()].filter((c) => c === letter).length;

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
    await page.waitForSelector('[data-testid=scan-banner]');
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
    await waitFor(async () => (await page.$$('[data-testid=photo-tile].interactive')).length > 0, 'an analysed tile');
    assert.match(await page.textContent('[data-testid=scan-banner]'), /Analyzing on this computer\s*\d+ \/ 300/);
    assert.match(await page.textContent('[data-testid=scan-banner]'), /Stop analysis/);
    await shot(page, 'workspace-en-scanning');

    await page.waitForSelector('[data-testid=open-project][data-phase=done]');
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
    await page.waitForSelector('[data-testid=done-banner]', { state: 'detached' });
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
      const shown = await placed();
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
    await page.click('[data-testid=project-card]:has-text("Harbour")');
    await page.waitForSelector('[data-testid=open-project][data-phase=done]');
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

  it('never scrolls sideways when a tile or a control of a crowded toolbar takes the focus', async () => {
    const { page } = w;
    // Narrow enough that the toolbar's controls do not fit on one line beside the name.
    await page.setViewportSize({ width: 900, height: 800 });
    try {
      const sideways = () =>
        page.evaluate(() => {
          const module = document.querySelector('[data-testid=culling]').closest('.module');
          const moved = [...document.querySelectorAll('*')].filter((e) => e.scrollLeft !== 0).map((e) => e.className);
          return { moved, overflow: module.scrollWidth - module.clientWidth };
        });
      await page.click('[data-testid=photo-tile].interactive >> nth=1');
      for (let i = 0; i < 14; i++) await page.keyboard.press('Tab');
      await page.evaluate(() => [...document.querySelectorAll('[data-testid=photo-tile].interactive')].at(-1).focus());
      await page.keyboard.press('Shift+Tab');
      assert.deepEqual(await sideways(), { moved: [], overflow: 0 });
      const bar = await page.$eval('[data-testid=cull-toolbar]', (b) => [b.getBoundingClientRect().left, b.parentElement.getBoundingClientRect().left]);
      assert.equal(bar[0], bar[1], 'the toolbar starts at the workspace edge');
      await shot(page, 'workspace-en-narrow');
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.keyboard.press('Escape');
    }
  });

  it('shows each count of a crowded toolbar whole or not at all, never cut to another figure', async () => {
    const { page } = w;
    const seen = () =>
      page.evaluate(() =>
        ['photo-count', 'handled'].map((id) => {
          const el = document.querySelector(`[data-testid=${id}]`);
          const box = el.getBoundingClientRect();
          const range = document.createRange();
          range.selectNodeContents(el);
          const text = range.getBoundingClientRect();
          const shown = text.top < box.bottom && text.bottom > box.top && box.width > 0;
          return { id, shown, whole: !shown || (text.left >= box.left - 0.5 && text.right <= box.right + 0.5) };
        }),
      );
    const states = new Set();
    try {
      for (const width of [1280, 1040, 960, 920, 900, 880, 860]) {
        await page.setViewportSize({ width, height: 800 });
        await settled(page);
        for (const c of await seen()) {
          assert.ok(c.whole, `${c.id} cut at ${width} px`);
          states.add(`${c.id}:${c.shown}`);
        }
      }
      // Both shown at the widest, both gone at the narrowest.
      for (const s of ['photo-count:true', 'photo-count:false', 'handled:true', 'handled:false']) assert.ok(states.has(s), s);
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  it('re-ranks with the taste learned from marks: decisions change and the counts follow', async () => {
    const { page, sent } = w;
    await page.click('#fp-all');
    const before = decided();
    // Keep three rejected photos and reject three kept ones: the taste learns the opposite of the scores.
    const marked = [];
    for (const [from, key] of [
      ['reject', 'p'],
      ['keep', 'x'],
    ]) {
      await page.click(`#fp-${from}`);
      for (let i = 0; i < 3; i++) {
        const labels = sent.filter((m) => m.cmd === 'record_label').length;
        const id = await page.$$eval(`[data-testid=photo-tile][class*="state-${from}"]`, (ts, skip) => ts.map((t) => t.id).find((t) => !skip.includes(t)), marked);
        marked.push(id);
        await page.click(`[id="${id}"]`);
        await page.keyboard.press(key);
        await waitFor(() => sent.filter((m) => m.cmd === 'record_label').length > labels, 'the label recorded');
      }
    }
    await page.click('#fp-all');
    const button = page.locator('[data-testid=cull-toolbar] button', { hasText: 'Re-rank with new taste' });
    await button.waitFor();
    // The back end relearns a moment after the last label.
    const learnt = () => page.evaluate(async () => (await (await fetch('/invoke/prefs_info', { method: 'POST', body: '{}' })).json()).ok?.active === true);
    await waitFor(learnt, 'the taste learnt');
    const marks = decided();
    const calls = sent.length;
    await button.click();
    const quiet = await waitFor(() => sent.slice(calls).find((m) => m.cmd === 'scan_project'), 'the re-rank');
    assert.equal(quiet.args.quiet, true);
    assert.equal(quiet.args.live, null);
    const answer = await waitFor(() => replyTo(quiet), 'its answer');
    assert.ok(answer.ok.some((p) => typeof p.pref_score === 'number'), 'the taste scored the photos');
    await button.waitFor({ state: 'detached' });
    // A new decision over the re-scored photos, in which some unmarked photo changed its call.
    const after = await waitFor(() => {
      const d = decided();
      return [...d].some(([p, c]) => marks.get(p) !== c) ? d : null;
    }, 'decisions over the new scores', 30_000);
    assert.ok(before.size === 300 && after.size === 300);
    for (const [state, letter] of [
      ['keep', 'k'],
      ['review', 'r'],
      ['reject', 'x'],
    ]) {
      await waitFor(async () => (await page.textContent(`[data-testid=fp-count-${state}]`)) === String(counted(after, letter)), `the ${state} count`);
    }
    await shot(page, 'workspace-en-reranked');
    assert.deepEqual(w.errors, []);
  });

  it('asks before starting a project while another analyses, and starts it once the other has stopped', async () => {
    const { page, sent } = w;
    // A new analysis of this project runs; the small project is opened and started meanwhile.
    await page.click('[data-testid=project-settings-button]');
    await page.click('[data-testid=project-settings] button:has-text("Re-analyze")');
    await page.waitForSelector('[data-testid=scan-banner]');
    const running = sent.findLast((m) => m.cmd === 'scan_project');
    assert.equal(running.args.force, true);
    await page.click('text=All projects');
    await page.click('[data-testid=project-card]:has-text("Cove")');
    await page.waitForSelector('[data-testid=open-project][data-phase=ready]');
    await page.click('[data-testid=ready-stage] button.primary');
    const dialog = page.locator('[data-testid=busy-dialog]');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /“Harbour” is still being analysed.*Only one project is analysed at a time\. Stop “Harbour”/s);
    await shot(page, 'workspace-en-busy');
    await dialog.locator('button.primary').click();
    const start = await waitFor(() => sent.find((m) => m.cmd === 'scan_project' && m.args.key === 'cove' && !m.args.quiet), 'the start');
    const stopped = replyTo(running);
    assert.ok(stopped && stopped.seq < start.seq, 'the other analysis had returned before this one started');
    // The other analysis may finish while the dialog is open (then nothing is stopped), or pass
    // its last point of cancellation after the stop and answer with its photos.
    const cancel = sent.find((m) => m.cmd === 'scan_cancel' && m.args.key === 'shoot' && m.seq > running.seq);
    if (cancel) assert.ok(cancel.seq < start.seq);
    else assert.ok(!stopped.error, `an analysis that was not stopped answered ${stopped.error}`);
    if (stopped.error !== undefined) assert.equal(stopped.error, 'cancelled');
    else assert.ok(Array.isArray(stopped.ok) && stopped.ok.length === 300, 'a finished analysis answers with every photo');
    await page.waitForSelector('[data-testid=open-project][data-phase=done]');
    assert.equal(await page.textContent('[data-testid=photo-count]'), '10 photos');
    assert.equal(await page.$('[data-testid=error-line]'), null, 'a stop shows no error');
    assert.deepEqual(w.errors, []);
  });
});

describe('cull workspace in Chinese', () => {
  it('shows the ready screen, the banner while analysing and the finished wall', async () => {
    const zh = await openProject(browser, { photos: 120, locale: 'zh-CN', project: { keepCap: 0.3 }, others: [{ id: 'cove', name: '海湾', photos: 10 }] });
    try {
      const { page } = zh;
      // The page's socket through the test: the analysis's answer waits until the other
      // project has asked, so on a fast machine the analysis can't end before the question.
      const calls = [];
      const held = { id: null, answer: null, on: true };
      await page.routeWebSocket(/\/ws$/, (ws) => {
        const backEnd = ws.connectToServer();
        ws.onMessage((m) => {
          const msg = JSON.parse(String(m));
          calls.push(msg);
          if (msg.cmd === 'scan_project' && msg.args.key === 'shoot' && !msg.args.quiet) held.id = msg.id;
          backEnd.send(m);
        });
        backEnd.onMessage((m) => {
          if (held.on && held.id !== null && JSON.parse(String(m)).id === held.id) held.answer = m;
          else ws.send(m);
        });
        held.release = () => {
          held.on = false;
          if (held.answer) ws.send(held.answer);
        };
      });
      await page.reload();
      await waitFor(async () => (await page.textContent('[data-testid=ready-count]')) === '120', 'the count');
      await shot(page, 'workspace-zh-ready');
      await page.click('[data-testid=ready-stage] button.primary');
      const banner = page.locator('[data-testid=scan-banner]');
      await banner.waitFor();
      assert.match(await banner.textContent(), /正在本机分析/);
      await page.screenshot({ path: `${outDir}/workspace-zh-scanning.png` });
      // Another project started meanwhile asks first; cancelled, the analysis goes on and
      // going back shows it still running.
      await page.click('text=全部项目');
      await page.click('[data-testid=project-card]:has-text("海湾")');
      await page.waitForSelector('[data-testid=open-project][data-phase=ready]');
      await page.click('[data-testid=ready-stage] button.primary');
      const dialog = page.locator('[data-testid=busy-dialog]');
      await dialog.waitFor();
      assert.match(await dialog.textContent(), /「Harbour」还在分析.*停掉它，分析这个/s);
      await shot(page, 'workspace-zh-busy');
      await dialog.locator('button', { hasText: '取消' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.ok(!calls.some((m) => m.cmd === 'scan_cancel' && m.args.key === 'shoot'), 'the analysis was not stopped');
      await page.click('text=全部项目');
      await page.click('[data-testid=project-card]:has-text("Harbour")');
      // Back while it runs, the page attaches to it again and shows its end.
      await waitFor(async () => (await zh.phase()) === 'scanning', 'back on the running analysis');
      held.release();
      await page.waitForSelector('[data-testid=done-banner]');
      assert.match(await page.textContent('[data-testid=done-banner]'), /分析完成\s*保留 \d+ · 待定 \d+ · 淘汰 \d+/);
      assert.equal(await page.textContent('[data-testid=photo-count]'), '120 张照片');
      await shot(page, 'workspace-zh-done');
      assert.deepEqual(zh.errors, []);
    } finally {
      await zh.close();
    }
  });
});

describe('cull workspace on a NAS', () => {
  let z;
  let smb;
  let root;
  let opened;
  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'zl-e2e-smb-'));
    const shoot = mkdtempSync(join(tmpdir(), 'zl-e2e-nas-shoot-'));
    const files = Object.fromEntries(makeShoot(shoot, 12).map((p) => [`shoot/${p.split('/').pop()}`, readFileSync(p)]));
    rmSync(shoot, { recursive: true, force: true });
    smb = await startSamba(root, files);
    z = await startWorkspaceZephlin();
    opened = await openPage(browser, z.url);
  });
  after(async () => {
    await opened?.context.close();
    await z?.stop();
    smb?.stop();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  const invoke = (cmd, args) =>
    opened.page.evaluate(async ([c, a]) => (await fetch(`/invoke/${c}`, { method: 'POST', body: JSON.stringify(a) })).json(), [cmd, args]);
  const phase = () => opened.page.getAttribute('[data-testid=open-project]', 'data-phase');

  it('reads the photos into the mirror, then says when the NAS is off or out of reach', async (ctx) => {
    if (!smb) return ctx.skip('no Samba server here (needs smbd and root)');
    const { page } = opened;
    const added = await invoke('nas_add', { name: 'Studio', host: smb.server, user: '', password: '', remember: false });
    assert.ok(Array.isArray(added.ok), JSON.stringify(added));
    const id = added.ok[0].id;
    const { local } = (await invoke('nas_browse', { id, path: 'photos/shoot' })).ok;
    writeFileSync(projectsFile(z.home), JSON.stringify({ projects: [{ id: 'nas', name: 'Studio shoot', folders: [local], overrides: {}, keepRatio: 0.3, count: 0, updated: 1 }], activeId: 'nas' }));
    // Every line the probe writes, caught as it is drawn.
    await page.addInitScript(() => {
      window.zlLines = [];
      new MutationObserver(() => {
        const t = document.querySelector('[data-testid=phase-probing]')?.textContent;
        if (t && window.zlLines.at(-1) !== t) window.zlLines.push(t);
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    await page.reload();
    await waitFor(async () => (await phase()) === 'ready', 'the photos read from the NAS');
    await waitFor(async () => (await page.textContent('[data-testid=ready-count]')) === '12', 'the count of photos read');
    const lines = await page.evaluate(() => window.zlLines);
    assert.ok(
      lines.some((l) => /^Reading photos from the NAS “photos” \d+ \/ 12 \(\d+ kB in all\)…$/.test(l)),
      `the reading line: ${JSON.stringify(lines)}`,
    );

    // Switched off in the settings: no photos, and a way to try again once it is on.
    await invoke('nas_set_enabled', { id, enabled: false });
    await page.reload();
    const off = page.locator('[data-testid=nas-disabled]');
    assert.equal(await off.locator('span').textContent(), 'This project is on the NAS “Studio”, which is turned off in Settings.');
    assert.equal(await phase(), 'idle');
    await shot(page, 'workspace-en-nas-disabled');
    await invoke('nas_set_enabled', { id, enabled: true });
    await off.locator('button', { hasText: 'Try again' }).click();
    await waitFor(async () => (await phase()) === 'ready', 'the photos back');
    assert.equal(await page.$('[data-testid=nas-disabled]'), null);

    // Out of reach: the photos of the last sync, with the mirror notice.
    smb.stop();
    await page.reload();
    const away = page.locator('[data-testid=nas-offline]');
    await away.waitFor();
    assert.match(
      await away.locator('span').textContent(),
      /^The NAS “Studio” can’t be reached; these are the photos from the last sync, and organizing on the NAS is off for now\. It can’t be found on the network/,
    );
    await waitFor(async () => (await phase()) === 'ready', 'the mirrored photos');
    await waitFor(async () => (await page.textContent('[data-testid=ready-count]')) === '12', 'the count of mirrored photos');
    await shot(page, 'workspace-en-nas-mirror');

    // Out of reach with the mirror gone: nothing to show but why, and a retry.
    await invoke('nas_mirror_clear', { id });
    await away.locator('button', { hasText: 'Try again' }).click();
    await waitFor(async () => (await phase()) === 'idle', 'the probe ending idle');
    const text = await away.locator('span').textContent();
    assert.match(text, /^This project is on the NAS “Studio”, which cannot be reached right now\. It can’t be found on the network/);
    await shot(page, 'workspace-en-nas-offline');
    await page.evaluate(() => localStorage.setItem('zl.lang', 'zh-CN'));
    await page.reload();
    await waitFor(async () => /无法连接|连不上/.test((await away.textContent()) ?? ''), 'the Chinese line');
    await shot(page, 'workspace-zh-nas-offline');
    assert.deepEqual(opened.errors, []);
  });
});
