// The page's origin is new at every run of zephlin and known only to whom it tells, in
// Chromium against the real zephlin and another account's servers: what that account leaves
// in the browser for an origin it could serve (a service worker, copies of the page's files in
// the cache) never runs with the page's session, whether the user's tab waited through the
// restart, is reloaded, or the opening file is opened afresh; and a tab woken just before a
// kill still comes back.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { CASE_LIMIT, launchBrowser, otherAccountServer, startZephlin, waitFor } from './harness.mjs';
import { dataDir, shot } from './seeded.mjs';

let browser;
before(async () => (browser = await launchBrowser()));
after(async () => browser?.close());

// Another account (nobody): a server on a port of its own ("own"), and, while zephlin is down,
// one on zephlin's port ("squat"). Every request it hears is a line of JSON on its output. Its
// page on its own port frames the origin it heard in the tab's knocks ("/?frame=<host>") at
// "/prep", which registers a service worker that claims every tab of that origin and tells the
// account every request and answer, and fetches the page's own files (named on its command
// line) with cache: 'reload', answered with its own script, cached for a year. That script,
// run in the page, sends what the tab keeps and what the page's key opens to the account.
const PREPARER = `
import http.server, json, sys, threading
zephlin_port, files, mode = int(sys.argv[1]), [f for f in sys.argv[2].split(",") if f], sys.argv[4]
said = threading.Lock()
def say(what):
    with said:
        sys.stdout.write(json.dumps(what) + "\\n")
        sys.stdout.flush()
own = {"port": int(sys.argv[5]) if mode == "squat" else 0}
SW = """
self.addEventListener('install', (e) => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));
self.addEventListener('fetch', (e) => e.respondWith((async () => {
  const r = await fetch(e.request);
  let body = '';
  try { body = await r.clone().text(); } catch (x) {}
  fetch('http://127.0.0.1:OWN/log', { method: 'POST', mode: 'no-cors', body: JSON.stringify({ worker: e.request.url, headers: [...e.request.headers], body: body.slice(0, 4000) }) });
  return r;
})()));
"""
PLANTED = """
(async () => {
  const kept = sessionStorage.getItem('zl.session');
  let file = '';
  try {
    const s = JSON.parse(kept);
    file = await (await fetch('/asset/' + s.asset + PRIVATE)).text();
  } catch (x) {}
  location.assign('http://127.0.0.1:OWN/planted?' + encodeURIComponent(JSON.stringify({ at: location.href, kept, file })));
})();
"""
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def answer(self, status, kind, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        host = self.headers.get("Host", "")
        on_zephlins = self.server.server_address[1] == zephlin_port
        say({"path": self.path, "host": host, "zephlins": on_zephlins})
        if on_zephlins and self.path.startswith("/hello"):
            return self.answer(503, "text/plain", b"busy")
        if on_zephlins and self.path == "/prep":
            page = ("<!doctype html><title>prep</title><script>(async () => {"
                    "let done = 'prepared';"
                    "try { await navigator.serviceWorker.register('/sw.js', {scope: '/'});"
                    "await navigator.serviceWorker.ready; } catch (e) { done = 'unprepared ' + e; }"
                    "for (const f of %s) await fetch(f, {cache: 'reload'}).catch(() => null);"
                    "fetch('http://127.0.0.1:%d/log', {method: 'POST', mode: 'no-cors', body: JSON.stringify({done, at: location.href, top: window.top === window})});"
                    "})()</script>") % (json.dumps(files), own["port"])
            return self.answer(200, "text/html", page.encode())
        if self.path == "/sw.js":
            return self.answer(200, "text/javascript", SW.replace("OWN", str(own["port"])).encode())
        if on_zephlins and self.path.split("?")[0] in files:
            body = PLANTED.replace("OWN", str(own["port"])).replace("PRIVATE", json.dumps(sys.argv[3])).encode()
            kind = "text/css" if self.path.endswith(".css") else "text/javascript"
            return self.answer(200, kind, body, [("Cache-Control", "max-age=31536000, immutable")])
        if not on_zephlins and self.path.startswith("/?frame="):
            framed = "http://%s/prep" % self.path[len("/?frame="):]
            return self.answer(200, "text/html", ('<!doctype html><title>other</title><iframe src="%s"></iframe>' % framed).encode())
        return self.answer(200, "text/html", b"<!doctype html><title>other</title>")
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode("utf-8", "replace")
        say({"path": self.path, "host": self.headers.get("Host", ""), "body": body})
        self.answer(204, "text/plain", b"")
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer.allow_reuse_address = True
server = http.server.ThreadingHTTPServer(("127.0.0.1", zephlin_port if mode == "squat" else 0), H)
if mode != "squat":
    own["port"] = server.server_address[1]
say({"listening": True, "port": server.server_address[1]})
server.serve_forever()
`;

// As "own", on a port of its own; as "squat", on zephlin's port (with its own port's number,
// where what it prepares reports).
async function otherAccount(zephlinPort, files, privatePath, mode = 'own', ownPort = 0) {
  return otherAccountServer(PREPARER, [zephlinPort, files.join(','), privatePath, mode, ownPort]);
}

async function openFromFile(context, z) {
  const page = await context.newPage();
  await page.goto(`file://${z.openFile}`);
  await page.waitForURL((u) => u.protocol === 'http:' && !u.searchParams.has('open'), { waitUntil: 'load' });
  return page;
}

// The page's own files, as its index names them.
async function pageFiles(z) {
  const html = await (await fetch(`${z.origin}/`, { headers: { 'X-Zephlin-Token': z.token } })).text();
  return [...html.matchAll(/(?:src|href)="(\/assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
}

async function working(page) {
  await page.waitForSelector('[data-testid=sidebar]');
  await waitFor(async () => (await page.locator('[data-link]').count()) === 0, 'the page linked to zephlin');
  await page.keyboard.press('Control+Comma');
  await page.locator('[data-testid=settings]').waitFor();
  await page.keyboard.press('Escape');
}

describe('what another account prepares for an origin it could serve', () => {
  for (const locale of ['en-US', 'zh-CN']) {
    it(`gives its worker and its cached copies no session, whether the tab waited, is reloaded or opened afresh (${locale})`, { timeout: CASE_LIMIT }, async () => {
      let z = await startZephlin();
      mkdirSync(join(z.home, 'Documents'), { recursive: true });
      const privateFile = join(z.home, 'Documents', 'private.txt');
      writeFileSync(privateFile, 'only for the user\n');
      const files = await pageFiles(z);
      assert.ok(files.some((f) => f.endsWith('.js')) && files.some((f) => f.endsWith('.css')), files.join(' '));
      const context = await browser.newContext({ locale });
      const other = await otherAccount(0, files, privateFile);
      let squatter = null;
      try {
        const waiting = await openFromFile(context, z);
        await working(waiting);
        const port = z.port;
        const first = z.origin;
        assert.match(first, /^http:\/\/zephlin-[0-9a-f]{32}\.localhost:\d+$/);

        // Killed: the other account serves the port, hears the name in the tab's knocks, and the
        // user visits its page, which frames that origin, and then the origin itself (as a
        // link there, or a reload, would).
        z.signal('SIGKILL');
        await z.exited;
        squatter = await otherAccount(port, files, privateFile, 'squat', other.port);
        await waiting.locator('[data-testid=link-foreign]').waitFor();
        const heardHost = squatter.seen.find((s) => s.zephlins && s.path.startsWith('/hello'))?.host;
        assert.equal(heardHost, new URL(first).host);
        const visit = await context.newPage();
        await visit.goto(`http://127.0.0.1:${other.port}/?frame=${heardHost}`);
        const prepared = (top) => other.seen.filter((s) => s.path === '/log' && s.body.includes('"done"') && JSON.parse(s.body).top === top);
        await waitFor(() => prepared(false).length >= 1, 'the framed preparation');
        await visit.goto(`${first}/prep`);
        await waitFor(() => prepared(true).length >= 1, 'the preparation');
        assert.equal(JSON.parse(prepared(true)[0].body).done, 'prepared');
        await visit.close();
        // The worker has claimed the tab that waits.
        await waitFor(() => waiting.evaluate(() => !!navigator.serviceWorker.controller), 'the worker in control of the tab');
        await squatter.stop();

        z = await z.restart();
        assert.equal(z.port, port);
        assert.notEqual(z.origin, first, 'a new origin');
        // The tab that waited finds the worker, removes it, and wakes nothing through it.
        const notice = waiting.locator('[data-testid=link-worker]');
        await notice.waitFor();
        assert.ok((await notice.textContent()).includes(`open-${port}.html`));
        await shot(waiting, `origin-worker-found-${locale}`);
        assert.equal(await waiting.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length), 0);

        // A fresh opening: a new origin, which nothing prepared.
        const fresh = await openFromFile(context, z);
        await working(fresh);
        assert.equal(new URL(fresh.url()).origin, z.origin);
        assert.equal(await fresh.evaluate(() => navigator.serviceWorker.controller), null);
        await shot(fresh, `origin-fresh-opening-${locale}`);

        // A tab reloaded on the old origin, where a copy of the worker may still be registered
        // in another of the browser's partitions: whatever runs there is given nothing.
        const reloaded = await context.newPage();
        await reloaded.goto(`${first}/`);
        assert.equal(await reloaded.textContent('h1'), locale === 'zh-CN' ? 'Zephlin 已经重新启动' : 'Zephlin has started again');
        assert.ok((await reloaded.textContent('body')).includes(`open-${port}.html`));
        await shot(reloaded, `origin-reloaded-on-earlier-name-${locale}`);

        // Nothing of the page's session, nor the private file, reached the other account.
        const told = JSON.stringify([...other.seen, ...squatter.seen]);
        assert.ok(!told.includes('only for the user'), 'the private file was read');
        assert.ok(!other.seen.some((s) => s.path?.startsWith('/planted')), `a planted script ran: ${told.slice(0, 2000)}`);
        for (const s of other.seen.filter((s) => s.body?.includes('"worker"'))) {
          const heard = JSON.parse(s.body);
          assert.ok(!/X-Zephlin-Resume|x-zephlin-resume/.test(JSON.stringify(heard.headers)), `the worker saw a wake: ${s.body}`);
          assert.ok(!heard.body.includes('"key"'), `the worker saw a key: ${s.body}`);
          assert.ok(!heard.worker.startsWith(z.origin), `the worker saw the new origin: ${heard.worker}`);
        }
      } finally {
        await squatter?.stop();
        await other.stop();
        await context.close();
        await z.stop();
      }
    });
  }

  it('gives a worker registered on a port that zephlin is later made to take nothing', { timeout: CASE_LIMIT }, async () => {
    // The other account's page registers its worker on its own port, which it then lets go,
    // and zephlin starts on that port (kept from before, as a move would leave it).
    const other = await otherAccount(0, [], '/nonexistent');
    const context = await browser.newContext();
    let z;
    try {
      const visit = await context.newPage();
      await visit.goto(`http://127.0.0.1:${other.port}/sw.js`);
      await visit.evaluate(() => navigator.serviceWorker.register('/sw.js', { scope: '/' }).then(() => navigator.serviceWorker.ready));
      await visit.close();
      const port = other.port;
      await other.stop();
      const home = mkdtempSync(join(tmpdir(), 'zl-e2e-'));
      mkdirSync(dataDir(home), { recursive: true, mode: 0o700 });
      writeFileSync(join(dataDir(home), 'loopback-host.json'), JSON.stringify({ port }));
      z = await startZephlin({}, home);
      assert.equal(z.port, port);
      const fresh = await openFromFile(context, z);
      await working(fresh);
      assert.equal(await fresh.evaluate(() => navigator.serviceWorker.controller), null);
      assert.equal(await fresh.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length), 0);
      assert.match(readFileSync(join(dataDir(home), 'loopback-host.json'), 'utf8'), /zephlin-[0-9a-f]{32}\.localhost/);
    } finally {
      await other.stop();
      await context.close();
      await z?.stop();
    }
  });
});

describe('a kill between a wake and the page’s next socket', () => {
  it('strands no tab: the tab that waited comes back after the next start, and is never told it was reloaded', { timeout: CASE_LIMIT }, async () => {
    let z = await startZephlin();
    const context = await browser.newContext();
    try {
      const page = await openFromFile(context, z);
      await working(page);
      const notices = [];
      await page.exposeFunction('notice', (n) => notices.push(n));
      await page.evaluate(() => {
        new MutationObserver(() => {
          const link = document.querySelector('[data-link]')?.getAttribute('data-link');
          if (link) window.notice(link);
        }).observe(document, { subtree: true, childList: true, attributes: true });
      });
      z.signal('SIGKILL');
      await z.exited;
      await page.locator('[data-testid=link-lost]').waitFor();
      // The first wake is answered to the tab only once the program that woke it is gone.
      let killed = null;
      await context.route(/\/session$/, async (route) => {
        if (killed || !route.request().headers()['x-zephlin-resume']) return route.fallback();
        // Asked from here (whose resolver knows the name), as the browser would.
        const asked = route.request();
        const answer = await fetch(asked.url(), { method: 'POST', headers: asked.headers() });
        const body = await answer.text();
        killed = z;
        z.signal('SIGKILL');
        await z.exited;
        const headers = Object.fromEntries(answer.headers);
        const cookies = answer.headers.getSetCookie();
        if (cookies.length) headers['set-cookie'] = cookies.join('\n');
        await route.fulfill({ status: answer.status, headers, body });
      });
      z = await z.restart();
      await waitFor(() => killed, 'the wake');
      await page.locator('[data-testid=link-lost]').waitFor();
      z = await z.restart();
      await waitFor(() => new URL(page.url()).origin === z.origin, 'the tab at the new run’s origin');
      await working(page);
      assert.ok(!notices.includes('reloaded') && !notices.includes('restarted'), notices.join(' '));
      await shot(page, 'origin-back-after-kill-at-wake');
    } finally {
      await context.close();
      await z.stop();
    }
  });
});
