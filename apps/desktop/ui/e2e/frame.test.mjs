// The page in Chromium against the real zephlin --loopback: opening, start-up order, the
// language and theme switches, and an error shown by its class.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { launchBrowser, launchProfile, openPage, outDir, settled, startZephlin, waitFor } from './harness.mjs';

let z;
let browser;

before(async () => {
  z = await startZephlin();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await z?.stop();
});

// Each test opens its own program: the opening address works once.
async function fresh(options) {
  const own = await startZephlin();
  const opened = await openPage(browser, own.url, options);
  await opened.page.waitForSelector('[data-testid=sidebar]');
  return { ...opened, z: own, close: async () => (await opened.context.close(), await own.stop()) };
}

describe('opening the page', () => {
  it('spends the opening secret for a session whose key and path stay in the page, out of the address and the history', async () => {
    const profile = mkdtempSync(join(tmpdir(), 'zl-profile-'));
    const context = await launchProfile(profile);
    let kept;
    try {
      const page = await context.newPage();
      await page.goto(z.url);
      await page.waitForSelector('[data-testid=sidebar]');
      assert.equal(new URL(page.url()).search, '');
      assert.equal(new URL(page.url()).hash, '');
      assert.equal(await page.title(), 'Zephlin');
      const cookies = await context.cookies();
      assert.equal(cookies.length, 1);
      assert.equal(cookies[0].httpOnly, true);
      assert.equal(cookies[0].sameSite, 'Strict');
      assert.equal(await page.evaluate(() => document.cookie), '');
      kept = await page.evaluate(() => JSON.parse(sessionStorage.getItem('zl.session')));
      assert.match(kept.key, /^[0-9a-f]{32}$/);
      assert.match(kept.asset, /^[0-9a-f]{32}$/);
      const call = () =>
        page.evaluate(async (key) => {
          const r = await fetch('/invoke/scan_cancel', { method: 'POST', body: '{}', headers: { 'X-Zephlin-Session': key } });
          return `${r.status} ${await r.text()}`;
        }, kept.key);
      assert.equal(await call(), '200 {"ok":null}');
      // A reload keeps the session; a new tab, with the cookie but neither key nor code, has none.
      await page.reload();
      await page.waitForSelector('[data-testid=sidebar]');
      assert.equal(await call(), '200 {"ok":null}');
      const plain = await (await browser.newContext()).newPage();
      assert.equal((await plain.goto(`${z.origin}/`)).status(), 401);
      await plain.context().close();
    } finally {
      await context.close();
    }
    // The profile, history and favicons included, keeps the spent secret and the spent code
    // at most (the tab's own storage aside, which a restored tab needs).
    const kept_text = profileText(profile, (p) => !p.includes('Session Storage'));
    rmSync(profile, { recursive: true, force: true });
    assert.ok(kept_text.includes(new URL(z.origin).host), 'the history was written');
    assert.ok(!kept_text.includes(kept.key), 'the key is in the profile');
    assert.ok(!kept_text.includes(kept.asset), 'the asset path is in the profile');
  });

  for (const [locale, heading, ended] of [
    ['en-US', 'This address has already been used', 'The page it opened has been closed, in case someone other than you opened it first.'],
    ['zh-CN', '此地址已经用过', '它打开的页面已被关闭，以防在你之前有别人打开了它。'],
  ]) {
    it(`ends the session of an address presented again, and opens the page again from its file (${locale})`, async () => {
      const own = await startZephlin();
      // Someone who read the address off a command's arguments opens it first.
      const thief = await openPage(browser, own.url);
      const owner = await browser.newContext({ locale });
      try {
        await thief.page.waitForSelector('[data-testid=sidebar]');
        const stolen = await thief.page.evaluate(() => JSON.parse(sessionStorage.getItem('zl.session')));
        const page = await owner.newPage();
        const answer = await page.goto(own.url);
        assert.equal(answer.status(), 401);
        assert.equal(await page.getAttribute('html', 'lang'), locale === 'zh-CN' ? 'zh-CN' : 'en');
        assert.equal(await page.textContent('h1'), heading);
        const told = await page.textContent('body');
        assert.ok(told.includes(ended), told);
        assert.ok(told.includes(own.openFile), told);
        await page.screenshot({ path: join(outDir, `frame-spent-${locale}.png`) });
        await waitFor(() => own.log().includes('zephlin: an opening address was used again: the page it opened has been closed'), 'the note on standard error');
        const status = await thief.page.evaluate(
          async (key) => (await fetch('/invoke/scan_cancel', { method: 'POST', body: '{}', headers: { 'X-Zephlin-Session': key } })).status,
          stolen.key,
        );
        assert.equal(status, 401);
        // The file, which no command line shows, holds a new address for its owner.
        await page.goto(pathToFileURL(own.openFile).href);
        await page.waitForSelector('[data-testid=sidebar]');
        assert.equal(new URL(page.url()).href, `${own.origin}/`);
        const mine = await page.evaluate(() => JSON.parse(sessionStorage.getItem('zl.session')));
        const call = await page.evaluate(
          async (key) => (await fetch('/invoke/scan_cancel', { method: 'POST', body: '{}', headers: { 'X-Zephlin-Session': key } })).text(),
          mine.key,
        );
        assert.equal(call, '{"ok":null}');
      } finally {
        await owner.close();
        await thief.context.close();
        await own.stop();
      }
    });
  }

  it('gives a page or a server of another port of this address nothing of the session', async () => {
    const own = await startZephlin();
    // Another local server, whose page the browser opens after ours: it receives our cookie.
    const heard = [];
    const foreign = createServer((req, res) => {
      heard.push(req.headers.cookie ?? '');
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><title>other</title>');
    });
    await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
    const { page, context } = await openPage(browser, own.url);
    try {
      await page.waitForSelector('[data-testid=sidebar]');
      const samples = await page.evaluate(async () => (await (await fetch('/invoke/samples_folder', { method: 'POST', body: '{}' })).json()).ok);
      const photo = join(samples, readdirSync(samples).find((n) => n.endsWith('.jpg')));
      const encoded = photo.split('/').map(encodeURIComponent).join('/');
      const kept = await page.evaluate(() => JSON.parse(sessionStorage.getItem('zl.session')));
      // The page itself: its calls, its socket (the projects came through it) and its files.
      const fetched = (path) => page.evaluate(async (p) => (await fetch(p)).status, path);
      assert.equal(await fetched(`/asset/${kept.asset}${encoded}`), 200);
      assert.equal(await fetched(`/asset${encoded}`), 401);

      const evil = await context.newPage();
      await evil.goto(`http://127.0.0.1:${foreign.address().port}/`);
      // The page's origin is a name of its own: its cookie goes to no other server.
      // (The browser may ask that server for its icon as well: every request counts.)
      assert.ok(heard.length >= 1);
      for (const h of heard) assert.doesNotMatch(h, /zl_session/);
      // What a server that had it anyway could do with it from its own process.
      const cookie = `zl_session=${(await context.cookies()).find((c) => c.name === 'zl_session').value}`;
      const base = own.origin;
      const replayed = await fetch(`${base}/invoke/scan_cancel`, { method: 'POST', body: '{}', headers: { Cookie: cookie } });
      assert.equal(replayed.status, 401);
      const guessed = await fetch(`${base}/invoke/scan_cancel`, { method: 'POST', body: '{}', headers: { Cookie: cookie, 'X-Zephlin-Session': '0'.repeat(32) } });
      assert.equal(guessed.status, 401);
      assert.equal((await fetch(`${base}/asset${encoded}`, { headers: { Cookie: cookie } })).status, 401);
      assert.equal((await fetch(`${base}/asset/${'0'.repeat(32)}${encoded}`, { headers: { Cookie: cookie } })).status, 401);
      assert.equal(await upgradeStatus(own.origin, { Cookie: cookie }), 401);
      assert.equal(await upgradeStatus(own.origin, { Cookie: cookie, 'Sec-WebSocket-Protocol': `zephlin, zl-session.${'0'.repeat(32)}` }), 401);
      // What its page can do in the browser, which sends the cookie along.
      const tried = await evil.evaluate(async ([origin, path]) => {
        const out = {};
        try {
          out.invoke = (await fetch(`${origin}/invoke/scan_cancel`, { method: 'POST', body: '{}', credentials: 'include' })).status;
        } catch {
          out.invoke = 'failed';
        }
        out.ws = await new Promise((resolve) => {
          const ws = new WebSocket(`${origin.replace('http:', 'ws:')}/ws`);
          ws.onopen = () => resolve('open');
          ws.onerror = () => resolve('failed');
        });
        out.asset = await new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve('loaded');
          img.onerror = () => resolve('failed');
          img.src = `${origin}/asset${path}`;
        });
        return out;
      }, [own.origin, encoded]);
      assert.deepEqual(tried, { invoke: 'failed', ws: 'failed', asset: 'failed' });
      // The real page goes on working, after a reload too.
      await page.reload();
      await page.waitForSelector('[data-testid=sidebar]');
      assert.equal(
        await page.evaluate(async (key) => (await fetch('/invoke/scan_cancel', { method: 'POST', body: '{}', headers: { 'X-Zephlin-Session': key } })).text(), kept.key),
        '{"ok":null}',
      );
      assert.equal(await fetched(`/asset/${kept.asset}${encoded}`), 200);
    } finally {
      await context.close();
      await new Promise((r) => foreign.close(r));
      await own.stop();
    }
  });
});

// Every file of a browser profile that `keep` accepts, as one text.
function profileText(dir, keep) {
  let text = '';
  for (const name of readdirSync(dir, { recursive: true })) {
    const path = join(dir, name);
    if (keep(path) && statSync(path).isFile()) text += readFileSync(path).toString('latin1');
  }
  return text;
}

// The status a WebSocket upgrade of the host answers, 101 when it is taken.
function upgradeStatus(origin, headers) {
  return new Promise((resolve, reject) => {
    const req = request({
      host: new URL(origin).hostname,
      port: new URL(origin).port,
      path: '/ws',
      headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', ...headers },
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on('response', (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', reject);
    req.end();
  });
}

describe('start-up', () => {
  it('sets the language, then asks for the packs, the styles and the projects', async () => {
    const t = await fresh({ locale: 'zh-CN' });
    try {
      // The page's settings that it hands the host to keep are no call of the back end.
      const cmds = t.sent.map((m) => m.cmd).filter((c) => c !== 'page_store_set');
      assert.deepEqual(cmds.slice(0, 4), ['set_locale', 'packs_status', 'styles_list', 'projects_load']);
      assert.deepEqual(t.sent[0].args, { locale: 'zh-CN', choice: 'system' });
      assert.equal(await t.page.getAttribute('html', 'lang'), 'zh-CN');
      assert.equal(await t.page.textContent('.brand-name'), '泽林');
      assert.equal(await t.page.textContent('.brand-latin'), 'Zephlin');
      assert.deepEqual(t.errors, []);
    } finally {
      await t.close();
    }
  });
});

async function shot(page, name) {
  // Past the colour transitions and the dialog's entrance, and with the fonts in.
  await settled(page);
  await page.screenshot({ path: join(outDir, `${name}.png`) });
}

describe('settings of the frame', () => {
  it('switches the language (and the native menu with it) and keeps the choice', async () => {
    const t = await fresh({ locale: 'en-US' });
    try {
      await t.page.click('text=Settings');
      await t.page.selectOption('[data-testid=language]', 'zh-CN');
      await waitFor(() => t.sent.some((m) => m.cmd === 'set_locale' && m.args.locale === 'zh-CN'), 'set_locale zh-CN');
      assert.equal(await t.page.textContent('.settings-title, [data-testid=settings] h1'), '设置');
      assert.equal(await t.page.evaluate(() => localStorage.getItem('zl.lang')), 'zh-CN');
      await shot(t.page, 'frame-zh-light');
      await t.page.reload();
      await t.page.waitForSelector('[data-testid=sidebar]');
      assert.equal(await t.page.getAttribute('html', 'lang'), 'zh-CN');
      await t.page.click('text=设置');
      await t.page.selectOption('[data-testid=language]', 'system');
      assert.equal(await t.page.evaluate(() => localStorage.getItem('zl.lang')), null);
      assert.equal(await t.page.getAttribute('html', 'lang'), 'en');
    } finally {
      await t.close();
    }
  });

  it('switches the theme and the effects, stored in the settings record', async () => {
    const t = await fresh({ colorScheme: 'light' });
    try {
      const canvas = () => t.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      // Scrollbars take the page's colours, not the desktop theme's (which Firefox would use).
      const scrollbars = () => t.page.evaluate(() => getComputedStyle(document.body).scrollbarColor);
      assert.equal(await canvas(), 'rgb(255, 255, 255)');
      assert.equal(await scrollbars(), 'rgba(0, 0, 0, 0.22) rgba(0, 0, 0, 0)');
      await t.page.click('text=Settings');
      await t.page.click('[aria-label=Appearance] >> text=Dark');
      assert.equal(await t.page.getAttribute('html', 'data-theme'), 'dark');
      assert.equal(await canvas(), 'rgb(14, 14, 16)');
      assert.equal(await scrollbars(), 'rgba(255, 255, 255, 0.22) rgba(0, 0, 0, 0)');
      await shot(t.page, 'frame-en-dark');
      await t.page.click('[aria-label="Motion effects"] >> text=Calm');
      assert.equal(await t.page.getAttribute('html', 'data-effects'), 'calm');
      const stored = JSON.parse(await t.page.evaluate(() => localStorage.getItem('zl.settings')));
      assert.equal(stored.theme, 'dark');
      assert.equal(stored.effects, 'calm');
      await t.page.click('[aria-label=Appearance] >> text=System');
      assert.equal(await t.page.getAttribute('html', 'data-theme'), null);
      assert.equal(await canvas(), 'rgb(255, 255, 255)');
      await t.page.emulateMedia({ colorScheme: 'dark' });
      assert.equal(await canvas(), 'rgb(14, 14, 16)');
    } finally {
      await t.close();
    }
  });

  it('takes screenshots of the frame in both languages and themes', async () => {
    for (const [locale, scheme] of [
      ['en-US', 'light'],
      ['zh-CN', 'dark'],
    ]) {
      const t = await fresh({ locale, colorScheme: scheme });
      try {
        await shot(t.page, `frame-${locale.slice(0, 2)}-${scheme}-home`);
        await t.page.click('.sidebar-foot .nav-item');
        await shot(t.page, `frame-${locale.slice(0, 2)}-${scheme}-settings`);
      } finally {
        await t.close();
      }
    }
  });
});

describe('quitting', () => {
  it('answers flush-before-quit with quit_ready, and the program ends well', async () => {
    const t = await fresh({});
    try {
      t.z.signal('SIGTERM');
      await waitFor(() => t.received.some((m) => m.event === 'flush-before-quit'), 'flush-before-quit');
      await waitFor(() => t.sent.some((m) => m.cmd === 'quit_ready'), 'quit_ready');
      const { code } = await t.z.exited;
      assert.equal(code, 0);
    } finally {
      await t.close();
    }
  });
});

describe('model packs', () => {
  it('shows the download prompt with the error when the pack list cannot be read', async (ctx) => {
    const t = await fresh({});
    try {
      const status = await waitFor(() => t.received.find((m) => m.id === t.sent.find((s) => s.cmd === 'packs_status')?.id), 'packs_status answer');
      if (!('error' in status)) return ctx.skip('packs_status answers here; the prompt is tested through a download');
      await t.page.click('text=Settings');
      await t.page.click('[data-testid=get-high]');
      const prompt = t.page.locator('[data-testid=model-prompt]');
      await prompt.waitFor();
      assert.equal(await prompt.locator('h2').textContent(), 'Download the high-quality model?');
      assert.match(await prompt.textContent(), /The download did not succeed; you can try again\./);
      assert.match(await prompt.textContent(), /Details: Command packs_status not found/);
      await shot(t.page, 'pack-prompt-error');
      await t.page.keyboard.press('Escape');
      await prompt.waitFor({ state: 'detached' });
    } finally {
      await t.close();
    }
  });
});
