// A tab that waited through a restart takes its session back however its wake goes, in
// Chromium against the real zephlin: a wake whose answer never reached the tab after the
// program had kept it is made again with the same secret, across a kill too; a wake refused for
// cookies that another page planted at the address is tried once more after the browser
// deleted them, and when they still keep the tab out it says so, and how to get back.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { CASE_LIMIT, launchBrowser, openFromFile, startZephlin, waitFor } from './harness.mjs';
import { shot } from './seeded.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// Whether the page has its program: no notice of its link, and its calls are answered.
async function working(page) {
  await page.waitForSelector('[data-testid=sidebar]');
  await waitFor(async () => (await page.locator('[data-link]').count()) === 0, 'the page linked to zephlin');
  await page.keyboard.press('Control+Comma');
  await page.locator('[data-testid=settings]').waitFor();
  await page.keyboard.press('Escape');
}

// Every notice of the page's link it shows from now on, across its loads.
async function recordNotices(page) {
  const notices = [];
  await page.exposeFunction('notice', (n) => notices.push(n));
  const watch = () =>
    new MutationObserver(() => {
      const link = document.querySelector('[data-link]')?.getAttribute('data-link');
      if (link) window.notice(link);
    }).observe(document, { subtree: true, childList: true, attributes: true });
  await page.addInitScript(watch);
  await page.evaluate(watch);
  return notices;
}

const isWake = (request) => request.method() === 'POST' && new URL(request.url()).pathname === '/session' && !!request.headers()['x-zephlin-resume'];

describe('a wake whose answer never reached the tab', () => {
  it('is made again with the same secret, in the same run and after a kill once it was kept, and the tab comes back', { timeout: CASE_LIMIT }, async () => {
    let z = await startZephlin();
    const context = await browser.newContext();
    try {
      const page = await openFromFile(context, z);
      await working(page);
      const notices = await recordNotices(page);
      z.signal('SIGKILL');
      await z.exited;
      await page.locator('[data-testid=link-lost]').waitFor();
      // The program wakes the session and keeps it, but its answer is lost on the way: the first
      // time while it runs on, the second with the program killed before the tab hears it.
      const secrets = [];
      let lost = 0;
      await context.route(/\/session$/, async (route) => {
        const asked = route.request();
        if (!isWake(asked)) return route.fallback();
        secrets.push(asked.headers()['x-zephlin-resume']);
        if (lost >= 2) return route.fallback();
        // Asked from here (whose resolver knows the name), as the browser would.
        const answer = await fetch(asked.url(), { method: 'POST', headers: asked.headers() });
        assert.equal(answer.status, 200, await answer.text());
        lost += 1;
        if (lost === 2) {
          z.signal('SIGKILL');
          await z.exited;
        }
        await route.abort('connectionreset');
      });
      z = await z.restart();
      await waitFor(() => lost === 2, 'the wake made again after its answer was lost');
      z = await z.restart();
      await waitFor(() => new URL(page.url()).origin === z.origin, 'the tab at the new run’s origin');
      await working(page);
      assert.equal(secrets.length, 3, secrets.join(' '));
      assert.equal(new Set(secrets).size, 1, 'one secret throughout');
      for (const wrong of ['foreign', 'restarted', 'reloaded']) assert.ok(!notices.includes(wrong), notices.join(' '));
      await shot(page, 'wake-back-after-lost-answers');
    } finally {
      await context.close();
      await z.stop();
    }
  });
});

describe('a wake refused for cookies planted at the address', () => {
  for (const [locale, title] of [
    ['en-US', 'Cookies planted at this address keep this page out'],
    ['zh-CN', '这个地址上被种下的 Cookie 挡住了这个页面'],
  ]) {
    it(`is tried once more after the browser deleted them, and says when they keep the tab out (${locale})`, { timeout: CASE_LIMIT }, async () => {
      let z = await startZephlin();
      const context = await browser.newContext({ locale });
      try {
        const page = await openFromFile(context, z);
        await working(page);
        const notices = await recordNotices(page);
        const wakes = [];
        page.on('response', (r) => {
          if (isWake(r.request())) wakes.push(r.status());
        });
        // Another account that heard the tab's knocks has the user visit its page at the tab's
        // name while Zephlin is down, which sets cookies there for a year, more than Zephlin reads.
        const plant = () =>
          context.addCookies(
            Array.from({ length: 12 }, (_, i) => ({
              name: `planted${i}`,
              value: 'c'.repeat(3000),
              domain: new URL(page.url()).hostname,
              path: '/',
              expires: Math.floor(Date.now() / 1000) + 365 * 24 * 3600,
            })),
          );
        const down = async () => {
          z.signal('SIGTERM');
          await z.exited;
          await page.locator('[data-testid=link-lost]').waitFor();
        };
        await down();
        await plant();
        z = await z.restart();
        await waitFor(() => new URL(page.url()).origin === z.origin, 'the tab at the new run’s origin');
        await working(page);
        assert.deepEqual(wakes, [431, 200], 'refused, then woken once the browser had deleted them');
        assert.ok(!notices.includes('restarted'), notices.join(' '));

        // Planted again before each request of the wake, they keep the tab out: it says so.
        await down();
        wakes.length = 0;
        await context.route(/\/session$/, async (route) => {
          if (isWake(route.request())) await plant();
          return route.fallback();
        });
        z = await z.restart();
        const notice = page.locator('[data-testid=link-cookies]');
        await notice.waitFor();
        assert.equal(await notice.locator('h2').textContent(), title);
        const text = await notice.textContent();
        assert.ok(text.includes(`open-${z.port}.html`), text);
        assert.deepEqual(wakes, [431, 431]);
        await shot(page, `wake-planted-cookies-${locale}`);
      } finally {
        await context.close();
        await z.stop();
      }
    });
  }
});
