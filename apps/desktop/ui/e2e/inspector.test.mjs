// The filter panel and the inspector in Chromium against the real zephlin: 300 generated
// photos in bursts analysed with generated models, the status counts against the back end's
// decisions, the facets under a filter, the reasons of a kept, a reviewed and a rejected
// photo, a manual mark and a rating, and the inspector in English and Chinese; then a shoot
// with two people drawn in, their faces in the filter panel and the compare view.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, waitFor } from './harness.mjs';
import { shot } from './seeded.mjs';
import { openAnalysedProject } from './workspace.mjs';

// One program and one page for the file: the loopback host serves one page session.
let browser;
let w;
before(async () => {
  browser = await launchBrowser();
  // A keep cap below the share the analysis would keep sends the rest to review.
  w = await openAnalysedProject(browser, { photos: 300, project: { keepCap: 0.25 } });
});
after(async () => {
  await w?.close();
  await browser?.close();
});

const count = async (page, id) => Number(await page.textContent(`[data-testid=fp-count-${id}]`));

// The last decide_photos answer: {keep, review, reject} counted from its states.
function decided(w) {
  const calls = w.sent.filter((m) => m.cmd === 'decide_photos').map((m) => m.id);
  const answer = [...w.received].reverse().find((m) => calls.includes(m.id) && typeof m.ok?.states === 'string');
  const states = answer ? [...answer.ok.states] : [];
  const n = (c) => states.filter((s) => s === c).length;
  return { keep: n('k'), review: n('r'), reject: n('x'), total: states.length };
}

// The paths the answer to the last decide_photos call holds as marked by the user, null until
// it came (an answer under a known revision leaves out the paths: they are those of the
// latest call whose answer gave them).
function manualPaths(w) {
  const ids = w.sent.filter((m) => m.cmd === 'decide_photos').map((m) => m.id);
  const answers = new Map(w.received.filter((m) => ids.includes(m.id) && typeof m.ok?.states === 'string').map((m) => [m.id, m.ok]));
  const last = answers.get(ids.at(-1));
  if (!last) return null;
  const paths = ids.map((id) => answers.get(id)).findLast((a) => Array.isArray(a?.paths))?.paths ?? [];
  return last.manual.map((i) => paths[i]);
}

// Picks a status, selects the first photo shown and answers the inspector's reasons once the
// back end's have arrived.
async function reasonsOf(w, status) {
  const { page, sent, received } = w;
  await page.click(`#fp-${status}`);
  await waitFor(async () => (await page.getAttribute(`#fp-${status}`, 'aria-pressed')) === 'true', `the ${status} filter`);
  const before = sent.filter((m) => m.cmd === 'decide_reasons').length;
  // The photo selected before stays in the list shown; pick another one.
  const last = sent.filter((m) => m.cmd === 'decide_reasons').at(-1)?.args.path;
  const id = await page.$$eval('[data-testid=photo-tile].interactive', (ts, skip) => ts.map((t) => t.id).find((i) => i !== `t-${skip}`), last);
  await page.click(`[id="${id}"]`);
  const call = await waitFor(() => sent.filter((m) => m.cmd === 'decide_reasons')[before], 'decide_reasons');
  const answer = await waitFor(() => received.find((m) => m.id === call.id), 'its answer');
  assert.ok(Array.isArray(answer.ok) && answer.ok.length > 0, `${status}: the back end gives reasons for ${call.args.path}`);
  const text = await waitFor(async () => (await page.textContent('[data-testid=inspector-reasons]')) || null, 'the reasons shown');
  return { path: call.args.path, keys: answer.ok.map((r) => r.k), text };
}

describe('filters and inspector', () => {
  it('counts the status facets, filters, and gives the reasons of keep, review and reject', async () => {
    const { page } = w;
    {
      await page.waitForSelector('[data-testid=filter-panel]');
      const d = await waitFor(() => (decided(w).total === 300 ? decided(w) : null), 'the decisions');
      await waitFor(async () => (await count(page, 'all')) === 300 && (await count(page, 'keep')) === d.keep, 'the status counts');
      assert.equal(await count(page, 'review'), d.review);
      assert.equal(await count(page, 'reject'), d.reject);
      assert.equal(await count(page, 'untouched'), 300);
      assert.ok(d.keep > 0 && d.review > 0 && d.reject > 0, `the shoot has photos of every state: ${JSON.stringify(d)}`);

      // Under "keep" the status counts stay as they are; the scenes count only kept photos.
      await page.click('#fp-keep');
      await waitFor(async () => {
        const scenes = await page.$$eval('[data-testid=fp-scene] .fp-count', (els) => els.map((e) => Number(e.textContent)));
        return scenes.length === 0 || scenes.every((n) => n <= d.keep);
      }, 'the scene counts of kept photos');
      assert.equal(await count(page, 'all'), 300);
      assert.equal(await count(page, 'keep'), d.keep);

      const keep = await reasonsOf(w, 'keep');
      assert.ok(keep.keys.some((k) => k === 'reason.keepGroup' || k === 'reason.keepSolo'), `keep reasons: ${keep.keys}`);
      assert.match(keep.text, /Best of \d+ similar shots, overall \d+|Overall \d+, meets the keep standard/);
      assert.equal(await page.getAttribute('.insp-mark.mark-keep', 'aria-pressed'), 'true');
      await shot(page, 'inspector-en-keep');

      for (const status of ['review', 'reject']) {
        const r = await reasonsOf(w, status);
        assert.ok(!r.keys.includes('reason.keepSolo') && !r.keys.includes('reason.keepGroup'), `${status} reasons: ${r.keys}`);
        assert.ok(r.text.length > 10, `${status}: ${r.text}`);
        assert.equal(await page.getAttribute(`.insp-mark.mark-${status}`, 'aria-pressed'), 'true');
        await shot(page, `inspector-en-${status}`);
      }

      // A manual mark puts the user's reason first; the status counts follow it.
      await page.click('#fp-all');
      await page.locator('[data-testid=photo-tile].interactive').first().click();
      await page.click('.insp-mark.mark-reject');
      // The reason and the counts follow the back end's decisions under the mark, which a busy
      // machine can be slow to send.
      await waitFor(async () => (await page.textContent('[data-testid=inspector-reasons]')).startsWith('You marked this as “Reject”'), 'the manual reason');
      const marked = await page.getAttribute('.insp-file', 'title');
      const handled = await waitFor(() => manualPaths(w), 'the answer to the last decide_photos');
      assert.deepEqual(handled, [marked], 'the photo marked is the only one the user handled');
      await waitFor(async () => (await count(page, 'untouched')) === 299, 'one photo handled');

      // A rating opens the stars facet with its at-least count.
      await page.click('.insp-star >> nth=2');
      await page.waitForSelector('[data-testid=fp-stars]');
      await waitFor(async () => (await count(page, 'stars-3')) === 1, 'one photo with 3 stars and up');

      // The gallery lists every scene; picking one filters to it and brings the photos back.
      await page.click('[data-testid=fp-all-scenes]');
      await page.waitForSelector('[data-testid=scene-gallery]');
      const cards = await page.$$eval('[data-testid=sg-card] .sg-count', (els) => els.map((e) => Number(/^\d+/.exec(e.textContent)[0])));
      assert.equal(cards.reduce((a, b) => a + b, 0), 300);
      assert.deepEqual(cards, [...cards].sort((a, b) => b - a));
      // The texts are made once the analysis is done; without the captions pack the gallery
      // offers to describe the scenes the vocabulary left without a text, or, when this
      // build cannot get that pack, says so.
      await page.waitForSelector('[data-testid=sg-describing]', { state: 'detached' });
      const statusCall = w.sent.filter((m) => m.cmd === 'packs_status').at(-1);
      const packs = (await waitFor(() => w.received.find((m) => m.id === statusCall.id), 'the pack list')).ok ?? [];
      if (packs.find((p) => p.id === 'scenetext')?.available === false) {
        assert.match(await page.textContent('[data-testid=sg-no-describe]'), /^Scene descriptions are not available in this buildIts model files? ha(s|ve) no /);
        assert.equal(await page.locator('text=Describe the rest').count(), 0);
      } else {
        await page.waitForSelector('text=Describe the rest');
      }
      await shot(page, 'inspector-en-gallery');
      await page.click('[data-testid=sg-card] >> nth=0');
      await page.waitForSelector('[data-testid=scene-gallery]', { state: 'detached' });
      await waitFor(async () => (await count(page, 'all')) === cards[0], 'the scene filter');
      await page.click('[data-testid=fp-scenes] .fp-clear');
      await waitFor(async () => (await count(page, 'all')) === 300, 'the scene filter cleared');

      await page.click('[data-testid=inspector-file] button');
      await page.waitForSelector('[data-testid=shot-info]');
      await waitFor(async () => /JPEG/.test(await page.textContent('[data-testid=shot-info]')), 'the file facts');
      await shot(page, 'inspector-en-details');
      assert.deepEqual(w.errors, []);
    }
  });

  it('shows the inspector in Chinese', async () => {
    // The page again in Chinese: the project loads from the analysis cache.
    const { page } = w;
    // A stored width out of range reads as the largest one.
    await page.evaluate(() => {
      localStorage.setItem('zl.lang', 'zh-CN');
      localStorage.setItem('zl.w.inspector', '1000');
    });
    // Call ids start again on the new page's channel.
    w.sent.length = 0;
    w.received.length = 0;
    await page.reload();
    await page.waitForSelector('[data-testid=open-project][data-phase=done]');
    await page.waitForSelector('[data-testid=filter-panel]');
    assert.equal(await page.textContent('.fp-head h3 >> nth=0'), '状态');
    const keep = await reasonsOf(w, 'keep');
    // The photo kept by hand earlier may come first: its reason leads, joined by "；".
    assert.match(keep.text, /^(你把它标为「保留」；)?.*(张相似照片中最好的一张|达到保留标准|超出了保留上限)/);
    await shot(page, 'inspector-zh-keep');
    const reject = await reasonsOf(w, 'reject');
    assert.ok(reject.text.length > 4, reject.text);
    await shot(page, 'inspector-zh-reject');
    const shell = page.locator('.inspector-shell');
    assert.equal(Math.round((await shell.boundingBox()).width), 560);
    await page.dblclick('[data-testid=resizer-inspector]');
    await waitFor(async () => Math.round((await shell.boundingBox()).width) === 300, 'the default width');
    assert.equal(await page.evaluate(() => localStorage.getItem('zl.w.inspector')), null);
    // The toggle closes the inspector by its width and opens it again.
    await page.click('button[aria-label=检查器]');
    await waitFor(async () => (await shell.boundingBox()).width === 0, 'the inspector closed');
    await page.click('button[aria-label=检查器]');
    await waitFor(async () => Math.round((await shell.boundingBox()).width) === 300, 'the inspector open');
    assert.deepEqual(w.errors, []);
  });
});

describe('people', () => {
  // Bursts 0 to 3 hold faces: both people, the first, the second, the first again.
  let f;
  before(async () => {
    f = await openAnalysedProject(browser, { photos: 40, faces: 'ab,a,b,a', project: { keepCap: 0.3 } });
  });
  after(async () => f?.close());

  // Person id -> the photos holding that person, from the analysed photos (each event's
  // photo with the answer merged over it, as the page holds them).
  let found;
  function peopleOf() {
    if (found) return found;
    const arrived = new Map();
    for (const m of f.received) {
      if (m.event === 'scan-photo') arrived.set(m.payload.path, m.payload);
      if (m.event === 'scan-photos') for (const p of m.payload) arrived.set(p.path, p);
    }
    const call = f.sent.find((m) => m.cmd === 'scan_project' && m.args.quiet === false);
    found = new Map();
    for (const answered of f.received.find((m) => m.id === call.id).ok) {
      const p = { ...arrived.get(answered.path), ...answered };
      for (const id of new Set(p.people ?? [])) if (id >= 0) found.set(id, [...(found.get(id) ?? []), p.path]);
    }
    return found;
  }
  const tilePaths = () => f.page.$$eval('[data-testid=photo-tile]', (ts) => ts.map((t) => t.id.slice(2)).sort());

  it('lists the people with their counts, and a person narrows the wall', async () => {
    const { page } = f;
    const people = peopleOf();
    assert.equal(people.size, 2, `two people found: ${JSON.stringify([...people])}`);
    const faces = page.locator('[data-testid=fp-people] [data-testid=fp-person]');
    await faces.first().waitFor();
    // Most photos first; each face crop drawn from a photo of that person.
    const expected = [...people.entries()].sort((a, b) => b[1].length - a[1].length || a[0] - b[0]);
    assert.deepEqual(await faces.evaluateAll((bs) => bs.map((b) => b.title)), expected.map(([, ps]) => `${ps.length} photos`));
    assert.ok(expected[0][1].length >= 2 && expected[1][1].length >= 2, 'each person is in two photos or more');
    for (const [i, [, ps]] of expected.entries()) {
      assert.equal(await faces.nth(i).locator('.fp-count').textContent(), String(ps.length));
    }
    await faces.first().click();
    await waitFor(async () => (await page.textContent('[data-testid=fp-count-all]')) === String(expected[0][1].length), 'the counts of one person');
    await waitFor(async () => JSON.stringify(await tilePaths()) === JSON.stringify([...expected[0][1]].sort()), 'only that person on the wall');
    assert.equal(await faces.first().getAttribute('aria-pressed'), 'true');
    await shot(page, 'people-en-filter');
    await faces.first().click();
    await waitFor(async () => (await page.textContent('[data-testid=fp-count-all]')) === '40', 'every photo back');
  });

  it('sets the person filter from the face crops of the compare view', async () => {
    const { page } = f;
    const people = peopleOf();
    // The first burst holds both people: compare it.
    const both = f.paths.find((p) => [...people.values()].every((ps) => ps.includes(p)));
    assert.ok(both, 'a photo holds both people');
    await page.click(`[id="t-${both}"]`);
    await page.click('[data-testid=view-menu]');
    await page.click('.view-menu-panel >> text="Compare"');
    const cell = page.locator(`[data-testid=cmp-cell][data-path="${both}"]`);
    await cell.waitFor();
    const crops = cell.locator('.cmp-face');
    await waitFor(async () => (await crops.count()) === 2, 'a face crop per person');
    await shot(page, 'people-en-compare');
    await crops.nth(1).click();
    // The second person is now the filter: the panel marks that face and counts only their photos.
    await waitFor(async () => (await crops.nth(1).getAttribute('aria-pressed')) === 'true', 'the crop pressed');
    const pressed = page.locator('[data-testid=fp-person][aria-pressed=true]');
    await pressed.waitFor();
    const n = Number(await pressed.locator('.fp-count').textContent());
    assert.ok([...people.values()].some((ps) => ps.length === n), `the filter is one of the people (${n} photos)`);
    await waitFor(async () => (await page.textContent('[data-testid=fp-count-all]')) === String(n), 'the counts of that person');
    await crops.nth(1).click();
    await waitFor(async () => (await page.locator('[data-testid=fp-person][aria-pressed=true]').count()) === 0, 'the filter cleared');
    assert.deepEqual(f.errors, []);
  });

  it('shows the people in Chinese', async () => {
    const { page } = f;
    await page.evaluate(() => localStorage.setItem('zl.lang', 'zh-CN'));
    f.sent.length = 0;
    f.received.length = 0;
    await page.reload();
    await page.waitForSelector('[data-testid=open-project][data-phase=done]');
    const faces = page.locator('[data-testid=fp-people] [data-testid=fp-person]');
    await faces.first().waitFor();
    assert.match(await page.textContent('[data-testid=fp-people]'), /人物/);
    assert.match(await faces.first().getAttribute('title'), /^\d+ 张照片$/);
    await page.waitForSelector('[data-testid=cmp-cell] .cmp-face');
    await faces.first().click();
    await shot(page, 'people-zh-compare');
  });
});
