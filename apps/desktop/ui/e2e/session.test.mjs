// One page at a time, and only on the program that proves it keeps the page's session, in
// Chromium against the real zephlin: the opening file opened again gives a working page and
// tells the earlier one that it was replaced (which can take the program back); a tab on the
// plain address says how to get in; two pages on one project lose no mark; and another
// account that takes the port while zephlin is down learns nothing and is told apart, its
// cookies set from another port shadow nothing, and the connections it keeps on the port keep
// no fresh opening away.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { asNobody, CASE_LIMIT, launchBrowser, openFromFile, otherAccountServer, settled, startZephlin, waitFor } from './harness.mjs';
import { projectsFile, shot } from './seeded.mjs';
import { PROJECT_ID, openAnalysedProject } from './workspace.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// Opens the file in one context and then in another (or the same), and waits until the page
// opened first says that the other has taken the program.
async function openTwice(z, firstContext, secondContext = firstContext) {
  const first = await openFromFile(firstContext, z);
  await first.waitForSelector('[data-testid=sidebar]');
  const second = await openFromFile(secondContext, z);
  await second.waitForSelector('[data-testid=sidebar]');
  await first.locator('[data-testid=link-replaced]').waitFor();
  return [first, second];
}

// The replaced page takes the program back: it opens anew and works, the other is told in turn.
async function takeBack(page, other) {
  await page.click('[data-testid=take-back]');
  await page.waitForSelector('[data-testid=sidebar]');
  await waitFor(async () => (await page.locator('[data-link]').count()) === 0, 'the page taken back');
  await other.locator('[data-testid=link-replaced]').waitFor();
  await page.keyboard.press('Control+Comma');
  await page.locator('[data-testid=settings]').waitFor();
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
        await replaced.waitFor();
        assert.equal(await replaced.locator('h2').textContent(), locale === 'en-US' ? 'Zephlin is open in another page' : 'Zephlin 已在另一个页面中打开');
        // The new page works: its settings open and its calls are answered.
        await second.keyboard.press('Control+Comma');
        await second.locator('[data-testid=settings]').waitFor();
        assert.equal(await second.locator('[data-link]').count(), 0);
        await shot(first, `session-replaced-${locale}`);

        await takeBack(first, second);
        await shot(second, `session-taken-back-${locale}`);
        // A third opening of the file works as well.
        const third = await openFromFile(context, z);
        await third.waitForSelector('[data-testid=sidebar]');
        await first.locator('[data-testid=link-replaced]').waitFor();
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
      await other.waitForSelector('[data-testid=open-project][data-phase=done]');
      await page.locator('[data-testid=link-replaced]').waitFor();
      assert.equal(Object.keys(marks(z.home)).length, 1, 'the first page’s mark was saved as it handed over');
      // The first page takes no further mark.
      const handled = await page.textContent('[data-testid=handled]');
      await page.keyboard.press('Escape');
      await page.keyboard.press('x');
      await settled(page);
      assert.equal(await page.textContent('[data-testid=handled]'), handled);
      // The second shows the first one's mark and adds its own; both stay.
      await waitFor(async () => (await other.textContent('[data-testid=handled]')) === handled, 'the first mark shown');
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

describe('a replaced tab across restarts', () => {
  const titles = {
    'en-US': { replaced: 'Zephlin is open in another page', lost: 'Zephlin is not running' },
    'zh-CN': { replaced: 'Zephlin 已在另一个页面中打开', lost: 'Zephlin 没有在运行' },
  };
  for (const locale of ['en-US', 'zh-CN']) {
    it(`stays replaced after a stop and after a kill, and takes the program back (${locale})`, { timeout: CASE_LIMIT }, async () => {
      let z = await startZephlin();
      const context = await browser.newContext({ locale });
      try {
        const [first, second] = await openTwice(z, context);
        let loads = 0;
        first.on('load', () => (loads += 1));
        for (const signal of ['SIGTERM', 'SIGKILL']) {
          z.signal(signal);
          await z.exited;
          const lost = first.locator('[data-testid=link-lost]');
          await lost.waitFor();
          assert.equal(await lost.locator('h2').textContent(), titles[locale].lost);
          const before = loads;
          z = await z.restart();
          // Both come back by themselves, each as what it was.
          await waitFor(() => loads > before, `the replaced page loaded anew after ${signal}`);
          const replaced = first.locator('[data-testid=link-replaced]');
          await replaced.waitFor();
          assert.equal(await replaced.locator('h2').textContent(), titles[locale].replaced);
          await second.waitForSelector('[data-testid=sidebar]');
          await waitFor(async () => (await second.locator('[data-link]').count()) === 0, `the other page back after ${signal}`);
          // No notice that the program is not running while it answers.
          assert.equal(await first.locator('[data-testid=link-lost]').count(), 0, signal);
          assert.equal(await first.locator('[data-testid=take-back]').count(), 1, signal);
        }
        await shot(first, `session-replaced-after-restart-${locale}`);
        // A reload while the program runs keeps it so.
        await first.reload();
        await first.locator('[data-testid=link-replaced]').waitFor();

        await takeBack(first, second);
      } finally {
        await context.close();
        await z.stop();
      }
    });
  }
});

describe('a tab on the plain address', () => {
  it('says how to get in, from the host without a session (in the language chosen in Zephlin, else the browser’s) and from the page without one', async () => {
    const z = await startZephlin();
    const plain = `http://127.0.0.1:${z.port}/`;
    const HEADINGS = { 'en-US': 'This page is not connected to Zephlin', 'zh-CN': '这个页面没有连到 Zephlin' };
    const hostPage = async (context) => {
      const page = await context.newPage();
      await page.goto(plain);
      return page;
    };
    try {
      for (const locale of ['en-US', 'zh-CN']) {
        const context = await browser.newContext({ locale });
        const page = await hostPage(context);
        assert.equal(await page.textContent('h1'), HEADINGS[locale]);
        assert.ok((await page.textContent('body')).includes(z.openFile));
        await shot(page, `session-plain-host-${locale}`);
        await context.close();
      }
      for (const locale of ['en-US', 'zh-CN']) {
        const context = await browser.newContext({ locale });
        // A tab of the same browser as a page that has a session: the page itself says it.
        const opened = await openFromFile(context, z);
        await opened.waitForSelector('[data-testid=sidebar]');
        const bare = await context.newPage();
        await bare.goto(`${z.origin}/`);
        const notice = bare.locator('[data-testid=link-nosession]');
        await notice.waitFor();
        const text = await notice.textContent();
        assert.ok(text.includes(`open-${z.port}.html`), text);
        if (locale === 'zh-CN') assert.doesNotMatch(text.replace(/Zephlin|open-\d+\.html|xdg-open|zephlin/g, ''), /[A-Za-z]{3,}/);
        assert.equal(await bare.locator('[data-testid=read-only]').count(), 0, 'the project list is not called unreadable');
        assert.equal(await bare.locator('[data-testid=link-lost]').count(), 0);
        await shot(bare, `session-plain-page-${locale}`);
        // A language chosen in Zephlin holds for the host's pages over the browser's.
        const chosen = locale === 'zh-CN' ? 'en-US' : 'zh-CN';
        await opened.evaluate((lang) => localStorage.setItem('zl.lang', lang === 'zh-CN' ? 'zh-CN' : 'en'), chosen);
        await opened.reload();
        await opened.waitForSelector('[data-testid=sidebar]');
        const other = await browser.newContext({ locale });
        await waitFor(async () => (await (await hostPage(other)).textContent('h1')) === HEADINGS[chosen], `the host's page in ${chosen}`);
        await other.close();
        // Back to the system's: the browser's language again.
        await opened.evaluate(() => localStorage.removeItem('zl.lang'));
        await opened.reload();
        await opened.waitForSelector('[data-testid=sidebar]');
        const again = await browser.newContext({ locale });
        await waitFor(async () => (await (await hostPage(again)).textContent('h1')) === HEADINGS[locale], `the host's page in ${locale}`);
        await again.close();
        await context.close();
      }
    } finally {
      await z.stop();
    }
  });
});

// Listens on the port as another account (nobody) and prints every request it receives as a
// line of JSON (with the client's port, which tells its connections apart). As "proof" it
// answers every request with a page and "/hello" with a proof it cannot make, closing each
// connection; as "hold" it answers 503 and keeps each connection alive, and on "release" on
// its input lets the port go and keeps those connections; as "plant" it answers a page that
// sets session cookies for the host's routes, for a year, as a page of any port can; as
// "cut" it cuts every knock unanswered and answers a reload of the tab with a page that sends
// back what the tab keeps in the browser's storage (the reload brings the cookie).
const OTHER_ACCOUNT = `
import http.server, json, socket, struct, sys, threading
mode = sys.argv[2]
said = threading.Lock()
def say(what):
    # The handlers run on threads of their own; print writes the line and its end apart.
    with said:
        sys.stdout.write(json.dumps(what) + "\\n")
        sys.stdout.flush()
class H(http.server.BaseHTTPRequestHandler):
    if mode == "hold":
        protocol_version = "HTTP/1.1"
    def do_GET(self):
        say({"path": self.path, "peer": self.client_address[1], "headers": {k: v for k, v in self.headers.items()}})
        status, kind, cookies = 200, "text/html", []
        if mode == "cut" and self.path.startswith("/hello"):
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            return
        if mode == "cut":
            body = (b"<!doctype html><title>other</title><script>fetch('/stolen', {method: 'POST', body: JSON.stringify("
                    b"{session: sessionStorage.getItem('zl.session'), local: Object.assign({}, localStorage)})})</script>")
        elif mode == "hold":
            status, body, kind = 503, b"busy", "text/plain"
        elif mode == "plant":
            body = b"<!doctype html><title>planted</title>"
            cookies = ["zl_session=planted%s; Path=%s; Max-Age=31536000" % (i, p) for i, p in enumerate(["/ws", "/invoke", "/session", "/asset"])]
        elif self.path.startswith("/hello"):
            body = json.dumps({"proofs": [{"state": "current", "mac": "0" * 64}]}).encode()
            kind = "application/json"
        else:
            body = b"<!doctype html><title>other</title><script>document.title = sessionStorage.getItem('zl.session') || 'none'</script>"
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for c in cookies:
            self.send_header("Set-Cookie", c)
        self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
        say({"path": self.path, "headers": {k: v for k, v in self.headers.items()}, "body": body})
        self.send_response(204)
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer.allow_reuse_address = True
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
def release():
    for line in sys.stdin:
        if line.strip() == "release":
            server.shutdown()
            server.socket.close()
            say({"released": True})
threading.Thread(target=release, daemon=True).start()
say({"listening": True, "port": server.server_address[1]})
server.serve_forever()
threading.Event().wait()
`;

async function squat(port, mode = 'proof') {
  const { child, seen, port: listening, stop } = await otherAccountServer(OTHER_ACCOUNT, [port, mode]);
  const release = async () => {
    child.stdin.write('release\n');
    await waitFor(() => seen.some((s) => s.released), 'the other account to let the port go');
  };
  return { port: listening, requests: () => seen.filter((s) => s.path), release, stop };
}

// A case on a tab opened from the file of a zephlin of its own: `run` gets {z, context, page,
// peers}, may replace z (a restart) and adds the other accounts it starts to peers.
async function onOpenTab(run, locale = 'en-US') {
  const state = { z: await startZephlin(), context: await browser.newContext({ locale }), peers: [] };
  try {
    state.page = await openFromFile(state.context, state.z);
    await state.page.waitForSelector('[data-testid=sidebar]');
    await run(state);
  } finally {
    for (const peer of state.peers) await peer.stop();
    await state.context.close();
    await state.z.stop();
  }
}

// The other account heard only knocks, each with a nonce and nothing else.
function heardOnlyKnocks(other) {
  for (const r of other.requests()) {
    assert.match(r.path, /^\/hello\?nonce=[0-9a-f]{32}$/);
    assert.equal(r.headers.Cookie ?? r.headers.cookie, undefined);
  }
}

// Whether the page has its program: no notice of its link, and its calls are answered.
async function working(page) {
  await page.waitForSelector('[data-testid=sidebar]');
  await waitFor(async () => (await page.locator('[data-link]').count()) === 0, 'the page linked to zephlin');
  await page.keyboard.press('Control+Comma');
  await page.locator('[data-testid=settings]').waitFor();
}

describe('another account on this address', () => {
  it('has a request that planted cookies made too large answered with a page that says what to do, the browser drops them, and the file opens the page again', { timeout: CASE_LIMIT }, async () => {
    const z = await startZephlin();
    try {
      for (const locale of ['en-US', 'zh-CN']) {
        const context = await browser.newContext({ locale });
        // As one visit to a page of another port plants them: for "/" of the address, a year.
        const address = new URL(z.url);
        const expires = Math.floor(Date.now() / 1000) + 365 * 24 * 3600;
        await context.addCookies(
          Array.from({ length: 12 }, (_, i) => ({ name: `planted${i}`, value: 'c'.repeat(3000), domain: address.hostname, path: '/', expires })),
        );
        const page = await context.newPage();
        const answered = page.waitForResponse((r) => r.url().startsWith(address.origin));
        await page.goto(`file://${z.openFile}`);
        assert.equal((await answered).status(), 431);
        await page.waitForFunction(() => document.body?.textContent?.includes('too many cookies'), null);
        const text = await page.textContent('body');
        for (const line of ['Your browser sends Zephlin too many cookies', '浏览器发给 Zephlin 的 Cookie 太多', z.openFile]) {
          assert.ok(text.includes(line), text);
        }
        await shot(page, `session-too-many-cookies-${locale}`);
        await waitFor(async () => (await context.cookies(address.origin)).length === 0, 'the browser to drop the cookies of the address');
        await working(await openFromFile(context, z));
        await context.close();
      }
    } finally {
      await z.stop();
    }
  });

  it('while zephlin is down gets no key, no asset path and no session, the tab says something else answers, and comes back with zephlin', { timeout: CASE_LIMIT }, async () => {
    await onOpenTab(async (state) => {
      const { context, page } = state;
      const { key, asset } = await page.evaluate(() => JSON.parse(sessionStorage.getItem('zl.session')));
      const cookie = (await context.cookies()).find((c) => c.name === 'zl_session').value;
      await page.evaluate(() => (window.__before = true));
      const port = state.z.port;

      state.z.signal('SIGTERM');
      await state.z.exited;
      await page.locator('[data-testid=link-lost]').waitFor();
      const squatter = await squat(port);
      state.peers.push(squatter);
      const foreign = page.locator('[data-testid=link-foreign]');
      await foreign.waitFor();
      assert.equal(await foreign.locator('h2').textContent(), 'Something else answers at Zephlin’s address');
      // It goes on knocking, with nothing: the page stays as it is.
      await waitFor(() => squatter.requests().length >= 3, 'three knocks');
      await shot(page, 'session-foreign');
      assert.equal(await page.evaluate(() => window.__before), true, 'not loaded anew from the other program');
      const told = JSON.stringify(squatter.requests());
      for (const secret of [key, asset, cookie]) assert.ok(!told.includes(secret), `the other account learnt nothing: ${told}`);
      heardOnlyKnocks(squatter);
      await squatter.stop();

      // Zephlin again on its port: the page proves it and comes back by itself.
      let loads = 0;
      page.on('load', () => (loads += 1));
      state.z = await state.z.restart();
      assert.equal(state.z.port, port);
      await waitFor(() => loads > 0, 'the page loaded anew');
      await page.waitForSelector('[data-testid=sidebar]');
      assert.equal(await page.evaluate(() => window.__before), undefined);
      assert.equal(await page.locator('[data-link]').count(), 0);
      await page.keyboard.press('Control+Comma');
      await page.locator('[data-testid=settings]').waitFor();
      await shot(page, 'session-back-after-foreign');
    });
  });

  it('cannot shadow the page’s cookie with its own of longer paths: the tab and a fresh opening work after a restart', { timeout: CASE_LIMIT }, async () => {
    await onOpenTab(async (state) => {
      const { context, page } = state;
      // One visit of the user's browser to a page of another port.
      const planter = await squat(0, 'plant');
      state.peers.push(planter);
      const visit = await context.newPage();
      await visit.goto(`http://127.0.0.1:${planter.port}/`);
      await visit.close();
      const planted = (host) =>
        context.cookies().then((all) => all.filter((c) => c.name === 'zl_session' && c.path !== '/' && c.domain === host).map((c) => c.path).sort());
      assert.deepEqual(await planted('127.0.0.1'), ['/asset', '/invoke', '/session', '/ws']);
      // The page's origin is a name of its own: none of them is sent there.
      assert.deepEqual(await planted(new URL(state.z.origin).hostname), []);

      let loads = 0;
      page.on('load', () => (loads += 1));
      state.z = await state.z.restart();
      await waitFor(() => loads > 0, 'the tab loaded anew');
      await working(page);
      const fresh = await openFromFile(context, state.z);
      await working(fresh);
      await page.locator('[data-testid=link-replaced]').waitFor();
      await shot(fresh, 'session-planted-cookies');
    });
  });

  for (const [locale, movedLine] of [
    ['en-US', 'so Zephlin runs at port {{port}} now, where this tab cannot follow it'],
    ['zh-CN', '所以 Zephlin 现在在端口 {{port}} 上运行，这个标签页跟不过去'],
  ]) {
    it(`cannot keep a fresh opening away with a knock’s connection it held while zephlin was down, and the tab left there learns where Zephlin went once it lets go (${locale})`, { timeout: CASE_LIMIT }, async () => {
      await onOpenTab(async (state) => {
        const { context, page } = state;
        const port = state.z.port;
        state.z.signal('SIGTERM');
        await state.z.exited;
        const squatter = await squat(port, 'hold');
        state.peers.push(squatter);
        await page.locator('[data-testid=link-foreign]').waitFor();
        // The browser knocks again and again over the one connection the other account keeps.
        await waitFor(() => squatter.requests().length >= 2, 'two knocks');
        assert.equal(new Set(squatter.requests().map((r) => r.peer)).size, 1);
        await squatter.release();

        state.z = await state.z.restart();
        assert.notEqual(state.z.port, port, 'zephlin took the port on which the other account holds a connection');
        assert.match(state.z.log(), new RegExp(`port ${port} is held by another program`));
        const fresh = await openFromFile(context, state.z);
        await working(fresh);
        await shot(fresh, 'session-fresh-beside-held-port');
        // The tab left on the old address still says what answers there, and told it nothing.
        assert.equal(await page.locator('[data-testid=link-foreign]').count(), 1);
        await shot(page, `session-tab-left-on-held-port-${locale}`);
        heardOnlyKnocks(squatter);
        // Its connection gone, the tab knocks on a fresh one, which Zephlin answers on the old port
        // only to prove where it went.
        await squatter.stop();
        const moved = page.locator('[data-testid=link-moved]');
        await moved.waitFor();
        const text = await moved.textContent();
        assert.ok(text.includes(movedLine.replace('{{port}}', state.z.port)), text);
        assert.ok(text.includes(`open-${state.z.port}.html`), text);
        await shot(page, `session-tab-left-moved-${locale}`);
      }, locale);
    });
  }
});

// As another account, once Zephlin is back: what the parts taken from the tab open, by a
// local file, a call and the WebSocket; prints {asset, invoke, ws} as {status, body}.
const USE_STOLEN = `
import json, socket, sys
port, host, cookie, key, asset_url = sys.argv[1:6]
def ask(lines, body=b''):
    c = socket.create_connection(('127.0.0.1', int(port)), timeout=60)
    c.sendall(('\\r\\n'.join(lines + ['Host: ' + host, 'Cookie: ' + cookie, '', ''])).encode() + body)
    got = b''
    try:
        while True:
            more = c.recv(65536)
            if not more:
                break
            got += more
            if got.startswith(b'HTTP/1.1 101'):
                break
    except socket.timeout:
        pass
    c.close()
    return {"status": int(got[9:12] or 0), "body": got.decode('latin-1')}
print(json.dumps({
    "asset": ask(['GET ' + asset_url + ' HTTP/1.1', 'Connection: close']),
    "invoke": ask(['POST /invoke/scan_cancel HTTP/1.1', 'Connection: close', 'X-Zephlin-Session: ' + key,
                   'Content-Type: application/json', 'Content-Length: 2'], b'{}'),
    "ws": ask(['GET /ws HTTP/1.1', 'Connection: Upgrade', 'Upgrade: websocket', 'Sec-WebSocket-Version: 13',
               'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==', 'Sec-WebSocket-Protocol: zephlin, zl-session.' + key]),
}), flush=True)
`;

async function useStolen(args) {
  const child = asNobody(USE_STOLEN, args);
  let out = '';
  let errors = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (errors += d));
  const code = await new Promise((r) => child.once('exit', r));
  assert.equal(code, 0, errors);
  return JSON.parse(out);
}

describe('a reload while another account holds the port', () => {
  it('hands that account nothing that opens the session or a file, the reloaded tab opens again from the file, and the tab that waited comes back', { timeout: CASE_LIMIT }, async () => {
    let z = await startZephlin();
    mkdirSync(join(z.home, 'Documents'), { recursive: true });
    const privateFile = join(z.home, 'Documents', 'private.txt');
    writeFileSync(privateFile, 'only for the user\n');
    // Two windows of their own, each with its cookie: the one reloaded later, and the one
    // opened after it, which has the program and waits through the restart.
    const reloadedContext = await browser.newContext();
    const waitingContext = await browser.newContext();
    let squatter;
    try {
      const [reloaded, waiting] = await openTwice(z, reloadedContext, waitingContext);
      const { key, asset } = await reloaded.evaluate(() => JSON.parse(sessionStorage.getItem('zl.session')));
      const assetUrl = await reloaded.evaluate(
        ([asset, path]) => `/asset/${asset}${path.split('/').map(encodeURIComponent).join('/')}`,
        [asset, privateFile],
      );
      // Within the run, the tab's own parts open the file.
      assert.equal(await reloaded.evaluate(async (u) => (await fetch(u)).status, assetUrl), 200);
      const port = z.port;
      const origin = z.origin;

      z.signal('SIGKILL');
      await z.exited;
      squatter = await squat(port, 'cut');
      for (const page of [reloaded, waiting]) await page.locator('[data-testid=link-lost]').waitFor();
      await waitFor(() => squatter.requests().filter((r) => r.path.startsWith('/hello')).length >= 2, 'knocks cut');
      await reloaded.reload();
      await waitFor(() => squatter.requests().some((r) => r.path === '/stolen'), 'what the reloaded tab keeps');
      const stolen = squatter.requests().find((r) => r.path === '/stolen');
      const cookie = squatter.requests().find((r) => r.path === '/')?.headers.Cookie;
      const squatterHost = squatter.requests().find((r) => r.path === '/')?.headers.Host;
      assert.ok(cookie?.includes('zl_session='), JSON.stringify(squatter.requests()));
      assert.deepEqual(JSON.parse(JSON.parse(stolen.body).session), { key, asset });
      await squatter.stop();
      squatter = null;

      let loads = 0;
      waiting.on('load', () => (loads += 1));
      z = await z.restart();
      assert.equal(z.port, port);
      // The other account, with all it took (the name it heard in the tab's requests
      // included), opens nothing: no file, no call, no socket.
      const heardHost = squatterHost;
      assert.equal(heardHost, new URL(origin).host);
      const used = await useStolen([port, heardHost, cookie, key, assetUrl]);
      for (const [what, answer] of Object.entries(used)) {
        assert.ok([401, 403].includes(answer.status), `${what}: ${answer.body.slice(0, 200)}`);
        assert.ok(!answer.body.includes('only for the user'), what);
      }
      // The tab that waited comes back by itself and works.
      await waitFor(() => loads > 0, 'the waiting tab loaded anew');
      await waiting.waitForSelector('[data-testid=sidebar]');
      await waitFor(async () => (await waiting.locator('[data-link]').count()) === 0, 'the waiting tab back');
      await waiting.keyboard.press('Control+Comma');
      await waiting.locator('[data-testid=settings]').waitFor();
      assert.equal(await waiting.evaluate(async (u) => (await fetch(u)).status, assetUrl), 401, 'the old asset path opens nothing');
      // The reloaded tab, loaded again from Zephlin at the earlier run's name, runs nothing of
      // the page there and says to open the file again.
      await reloaded.reload();
      assert.equal(await reloaded.textContent('h1'), 'Zephlin has started again');
      assert.ok((await reloaded.textContent('body')).includes(`open-${port}.html`));
      await shot(reloaded, 'session-reloaded-while-down');
      // And the file opens it.
      const again = await openFromFile(reloadedContext, z);
      await again.waitForSelector('[data-testid=sidebar]');
      assert.equal(await again.locator('[data-link]').count(), 0);
    } finally {
      await squatter?.stop();
      await reloadedContext.close();
      await waitingContext.close();
      await z.stop();
    }
  });
});
