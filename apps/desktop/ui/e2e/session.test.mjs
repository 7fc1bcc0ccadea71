// One page at a time, and only on the program that proves it keeps the page's session, in
// Chromium against the real zephlin: the opening file opened again gives a working page and
// tells the earlier one that it was replaced (which can take the program back); a tab on the
// plain address says how to get in; two pages on one project lose no mark; and another
// account that takes the port while zephlin is down learns nothing and is told apart.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { launchBrowser, startZephlin, waitFor } from './harness.mjs';
import { projectsFile, shot } from './seeded.mjs';
import { PROJECT_ID, openAnalysedProject } from './workspace.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// Opens the opening file in a new tab of the context, as a user double-clicks it, and waits
// for the page it leads to.
async function openFromFile(context, z) {
  const page = await context.newPage();
  await page.goto(`file://${z.openFile}`);
  await page.waitForURL((u) => u.protocol === 'http:' && !u.searchParams.has('open'), { waitUntil: 'load', timeout: 30_000 });
  return page;
}

// Every state of the page's link notice it went through, from its first paint on.
async function recordNotices(page) {
  await page.evaluate(() => {
    window.__notices = [];
    const look = () => {
      const link = document.querySelector('[data-link]')?.getAttribute('data-link');
      if (link && window.__notices.at(-1) !== link) window.__notices.push(link);
    };
    look();
    new MutationObserver(look).observe(document, { subtree: true, childList: true, attributes: true });
  });
}

const marks = (home) => JSON.parse(readFileSync(projectsFile(home), 'utf8')).projects.find((p) => p.id === PROJECT_ID).overrides;

describe('one page at a time', () => {
  for (const locale of ['en-US', 'zh-CN']) {
    it(`gives a working page at each opening of the file and tells the earlier one, which can take it back (${locale})`, async () => {
      const z = await startZephlin();
      const context = await browser.newContext({ locale });
      try {
        const first = await openFromFile(context, z);
        await first.waitForSelector('[data-testid=sidebar]');
        await recordNotices(first);
        const second = await openFromFile(context, z);
        await second.waitForSelector('[data-testid=sidebar]');
        const replaced = first.locator('[data-testid=link-replaced]');
        await replaced.waitFor({ timeout: 5_000 });
        assert.equal(await replaced.locator('h2').textContent(), locale === 'en-US' ? 'Zephlin is open in another page' : 'Zephlin 已在另一个页面中打开');
        // The new page works: its settings open and its calls are answered.
        await second.keyboard.press('Control+Comma');
        await second.locator('[data-testid=settings]').waitFor();
        assert.equal(await second.locator('[data-link]').count(), 0);
        await shot(first, `session-replaced-${locale}`);

        // Taken back: the earlier page opens anew and works, the other is told in turn.
        await first.click('[data-testid=take-back]');
        await first.waitForSelector('[data-testid=sidebar]');
        await waitFor(async () => (await first.locator('[data-link]').count()) === 0, 'the page taken back');
        await second.locator('[data-testid=link-replaced]').waitFor({ timeout: 5_000 });
        await first.keyboard.press('Control+Comma');
        await first.locator('[data-testid=settings]').waitFor();
        await shot(second, `session-taken-back-${locale}`);
        // A third opening of the file works as well.
        const third = await openFromFile(context, z);
        await third.waitForSelector('[data-testid=sidebar]');
        await first.locator('[data-testid=link-replaced]').waitFor({ timeout: 5_000 });
        for (const page of [first, second, third]) assert.equal(await page.locator('[data-testid=link-lost]').count(), 0);
      } finally {
        await context.close();
        await z.stop();
      }
    });
  }

  it('keeps the marks of two pages on one project', async () => {
    const w = await openAnalysedProject(browser, { photos: 12 });
    const { page, z } = w;
    try {
      // A mark, and at once another page: the first hands it over before the second reads.
      await page.click('[data-testid=photo-tile] >> nth=1');
      await page.keyboard.press('p');
      const other = await openFromFile(w.context, z);
      await other.waitForSelector('[data-testid=open-project][data-phase=done]', { timeout: 60_000 });
      await page.locator('[data-testid=link-replaced]').waitFor({ timeout: 5_000 });
      assert.equal(Object.keys(marks(z.home)).length, 1, 'the first page’s mark was saved as it handed over');
      // The first page takes no further mark.
      const handled = await page.textContent('[data-testid=handled]');
      await page.keyboard.press('Escape');
      await page.keyboard.press('x');
      await page.waitForTimeout(400);
      assert.equal(await page.textContent('[data-testid=handled]'), handled);
      // The second shows the first one's mark and adds its own; both stay.
      await waitFor(async () => (await other.textContent('[data-testid=handled]')) === handled, 'the first mark shown', 10_000);
      await other.click('[data-testid=photo-tile] >> nth=2');
      await other.keyboard.press('x');
      await waitFor(() => Object.keys(marks(z.home)).length === 2, 'both marks stored');
      assert.deepEqual(Object.values(marks(z.home)).sort(), ['keep', 'reject']);
      await shot(page, 'session-two-pages-replaced');
      assert.deepEqual(w.errors, []);
    } finally {
      await w.close();
    }
  });
});

describe('a tab on the plain address', () => {
  it('says how to get in, from the host without a session and from the page without one', async () => {
    const z = await startZephlin();
    const plain = `http://127.0.0.1:${z.port}/`;
    try {
      for (const [locale, heading] of [
        ['en-US', 'This page is not connected to Zephlin'],
        ['zh-CN', '这个页面没有连到 Zephlin'],
      ]) {
        const context = await browser.newContext({ locale });
        const page = await context.newPage();
        await page.goto(plain);
        assert.equal(await page.textContent('h1'), heading);
        assert.ok((await page.textContent('body')).includes(z.openFile));
        await shot(page, `session-plain-host-${locale}`);
        // A tab of the same browser as a page that has a session: the page itself says it.
        const opened = await openFromFile(context, z);
        await opened.waitForSelector('[data-testid=sidebar]');
        const bare = await context.newPage();
        await bare.goto(plain);
        const notice = bare.locator('[data-testid=link-nosession]');
        await notice.waitFor({ timeout: 10_000 });
        const text = await notice.textContent();
        assert.ok(text.includes(`open-${z.port}.html`), text);
        if (locale === 'zh-CN') assert.doesNotMatch(text.replace(/Zephlin|open-\d+\.html|xdg-open|zephlin/g, ''), /[A-Za-z]{3,}/);
        assert.equal(await bare.locator('[data-testid=read-only]').count(), 0, 'the project list is not called unreadable');
        assert.equal(await bare.locator('[data-testid=link-lost]').count(), 0);
        await shot(bare, `session-plain-page-${locale}`);
        await context.close();
      }
    } finally {
      await z.stop();
    }
  });
});

// Listens on the port as another account (nobody), answering every request with a page and
// "/hello" with a proof it cannot make; prints every request it receives as a line of JSON.
const SQUATTER = `
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print(json.dumps({"path": self.path, "headers": {k: v for k, v in self.headers.items()}}), flush=True)
        if self.path.startswith("/hello"):
            body = json.dumps({"proofs": [{"state": "current", "mac": "0" * 64}]}).encode()
            kind = "application/json"
        else:
            body = b"<!doctype html><title>other</title><script>document.title = sessionStorage.getItem('zl.session') || 'none'</script>"
            kind = "text/html"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer.allow_reuse_address = True
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
print(json.dumps({"listening": True}), flush=True)
server.serve_forever()
`;

async function squat(port) {
  const child = spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', '/usr/bin/python3', '-c', SQUATTER, String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
  const seen = [];
  let buffer = '';
  let errors = '';
  child.stdout.on('data', (d) => {
    buffer += d;
    for (let at = buffer.indexOf('\n'); at >= 0; at = buffer.indexOf('\n')) {
      seen.push(JSON.parse(buffer.slice(0, at)));
      buffer = buffer.slice(at + 1);
    }
  });
  child.stderr.on('data', (d) => (errors += d));
  await waitFor(() => seen.some((s) => s.listening) || child.exitCode !== null, 'the other account to listen');
  assert.equal(child.exitCode, null, errors);
  const exited = new Promise((r) => child.once('exit', r));
  const stop = async () => {
    child.kill('SIGTERM');
    await exited;
  };
  return { requests: () => seen.filter((s) => s.path), stop };
}

describe('another account on the port while zephlin is down', () => {
  it('gets no key, no asset path and no session, the tab says something else answers, and comes back with zephlin', { timeout: 120_000 }, async () => {
    let z = await startZephlin();
    const context = await browser.newContext();
    let squatter;
    try {
      const page = await openFromFile(context, z);
      await page.waitForSelector('[data-testid=sidebar]');
      const { key, asset } = await page.evaluate(() => JSON.parse(sessionStorage.getItem('zl.session')));
      const cookie = (await context.cookies()).find((c) => c.name === 'zl_session').value;
      await page.evaluate(() => (window.__before = true));
      const port = z.port;

      z.signal('SIGTERM');
      await z.exited;
      await page.locator('[data-testid=link-lost]').waitFor({ timeout: 5_000 });
      squatter = await squat(port);
      const foreign = page.locator('[data-testid=link-foreign]');
      await foreign.waitFor({ timeout: 10_000 });
      assert.equal(await foreign.locator('h2').textContent(), 'Something else answers at Zephlin’s address');
      // It goes on knocking, with nothing: the page stays as it is.
      await waitFor(() => squatter.requests().length >= 3, 'three knocks', 10_000);
      await shot(page, 'session-foreign');
      assert.equal(await page.evaluate(() => window.__before), true, 'not loaded anew from the other program');
      const told = JSON.stringify(squatter.requests());
      for (const secret of [key, asset, cookie]) assert.ok(!told.includes(secret), `the other account learnt nothing: ${told}`);
      for (const r of squatter.requests()) {
        assert.match(r.path, /^\/hello\?nonce=[0-9a-f]{32}$/);
        assert.equal(r.headers.Cookie ?? r.headers.cookie, undefined);
      }
      await squatter.stop();

      // Zephlin again on its port: the page proves it and comes back by itself.
      let loads = 0;
      page.on('load', () => (loads += 1));
      z = await z.restart();
      assert.equal(z.port, port);
      await waitFor(() => loads > 0, 'the page loaded anew', 20_000);
      await page.waitForSelector('[data-testid=sidebar]');
      assert.equal(await page.evaluate(() => window.__before), undefined);
      assert.equal(await page.locator('[data-link]').count(), 0);
      await page.keyboard.press('Control+Comma');
      await page.locator('[data-testid=settings]').waitFor();
      await shot(page, 'session-back-after-foreign');
    } finally {
      await squatter?.stop();
      await context.close();
      await z.stop();
    }
  });
});
