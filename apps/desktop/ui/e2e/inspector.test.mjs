// The filter panel and the inspector in Chromium against the real zephlin: 300 generated
// photos in bursts analysed with generated models, the status counts against the back end's
// decisions, the facets under a filter, the reasons of a kept, a reviewed and a rejected
// photo, a manual mark and a rating, and the inspector in English and Chinese.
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
  const call = await waitFor(() => sent.filter((m) => m.cmd === 'decide_reasons')[before], 'decide_reasons', 15_000);
  const answer = await waitFor(() => received.find((m) => m.id === call.id), 'its answer', 15_000);
  assert.ok(Array.isArray(answer.ok) && answer.ok.length > 0, `${status}: the back end gives reasons for ${call.args.path}`);
  const text = await waitFor(async () => (await page.textContent('[data-testid=inspector-reasons]')) || null, 'the reasons shown');
  return { path: call.args.path, keys: answer.ok.map((r) => r.k), text };
}

describe('filters and inspector', () => {
  it('counts the status facets, filters, and gives the reasons of keep, review and reject', async () => {
    const { page } = w;
    {
      await page.waitForSelector('[data-testid=filter-panel]');
      const d = await waitFor(() => (decided(w).total === 300 ? decided(w) : null), 'the decisions', 30_000);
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
      await waitFor(async () => (await page.textContent('[data-testid=inspector-reasons]')).startsWith('You marked this as “Reject”'), 'the manual reason');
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
      // offers to describe the scenes the vocabulary left without a text.
      await page.waitForSelector('[data-testid=sg-describing]', { state: 'detached', timeout: 30_000 });
      await page.waitForSelector('text=Describe the rest');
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
    await page.waitForSelector('[data-testid=open-project][data-phase=done]', { timeout: 60_000 });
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
