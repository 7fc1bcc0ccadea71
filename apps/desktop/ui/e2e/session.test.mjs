// One page at a time, and only on the program that proves it keeps the page's session, in
// Chromium against the real zephlin: the opening file opened again gives a working page and
// tells the earlier one that it was replaced (which can take the program back); a tab on the
// plain address says how to get in; two pages on one project lose no mark; and another
// account that takes the port while zephlin is down learns nothing and is told apart.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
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

// Opens the file in one context and then in another (or the same), and waits until the page
// opened first says that the other has taken the program.
async function openTwice(z, firstContext, secondContext = firstContext) {
  const first = await openFromFile(firstContext, z);
  await first.waitForSelector('[data-testid=sidebar]');
  const second = await openFromFile(secondContext, z);
  await second.waitForSelector('[data-testid=sidebar]');
  await first.locator('[data-testid=link-replaced]').waitFor({ timeout: 5_000 });
  return [first, second];
}

// The replaced page takes the program back: it opens anew and works, the other is told in turn.
async function takeBack(page, other) {
  await page.click('[data-testid=take-back]');
  await page.waitForSelector('[data-testid=sidebar]');
  await waitFor(async () => (await page.locator('[data-link]').count()) === 0, 'the page taken back');
  await other.locator('[data-testid=link-replaced]').waitFor({ timeout: 5_000 });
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
        await replaced.waitFor({ timeout: 5_000 });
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

describe('a replaced tab across restarts', () => {
  const titles = {
    'en-US': { replaced: 'Zephlin is open in another page', lost: 'Zephlin is not running' },
    'zh-CN': { replaced: 'Zephlin 已在另一个页面中打开', lost: 'Zephlin 没有在运行' },
  };
  for (const locale of ['en-US', 'zh-CN']) {
    it(`stays replaced after a stop and after a kill, and takes the program back (${locale})`, { timeout: 120_000 }, async () => {
      let z = await startZephlin();
      const context = await browser.newContext({ locale });
      try {
        const [first, second] = await openTwice(z, context);
        for (const signal of ['SIGTERM', 'SIGKILL']) {
          z.signal(signal);
          await z.exited;
          const lost = first.locator('[data-testid=link-lost]');
          await lost.waitFor({ timeout: 5_000 });
          assert.equal(await lost.locator('h2').textContent(), titles[locale].lost);
          z = await z.restart();
          // Both come back by themselves, each as what it was.
          const replaced = first.locator('[data-testid=link-replaced]');
          await replaced.waitFor({ timeout: 15_000 });
          assert.equal(await replaced.locator('h2').textContent(), titles[locale].replaced);
          await second.waitForSelector('[data-testid=sidebar]');
          await waitFor(async () => (await second.locator('[data-link]').count()) === 0, `the other page back after ${signal}`, 15_000);
          // Settled: no notice that the program is not running while it answers.
          await first.waitForTimeout(1500);
          assert.equal(await first.locator('[data-testid=link-lost]').count(), 0, signal);
          assert.equal(await first.locator('[data-testid=take-back]').count(), 1, signal);
        }
        await shot(first, `session-replaced-after-restart-${locale}`);
        // A reload while the program runs keeps it so.
        await first.reload();
        await first.locator('[data-testid=link-replaced]').waitFor({ timeout: 10_000 });

        await takeBack(first, second);
      } finally {
        await context.close();
        await z.stop();
      }
    });
  }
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

// As nobody: python3 running the script with the arguments.
const asNobody = (script, args) =>
  spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', '/usr/bin/python3', '-c', script, ...args.map(String)], { stdio: ['ignore', 'pipe', 'pipe'] });

async function squat(port, script = SQUATTER) {
  const child = asNobody(script, [port]);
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

// Listens on the port as another account and cuts every knock, so that the tab says Zephlin
// is not running; a reload of the tab gets a page of its own that sends back what the tab
// keeps in the browser's storage (the request brings the cookie).
const CUTTER = `
import json, socket, struct, sys, threading
PAGE = (b"<!doctype html><title>other</title><script>fetch('/stolen', {method: 'POST', body: JSON.stringify("
        b"{session: sessionStorage.getItem('zl.session'), local: Object.assign({}, localStorage)})})"
        b".then(() => document.title = 'sent')</script>")
def serve(c):
    with c:
        data = b''
        while b'\\r\\n\\r\\n' not in data:
            more = c.recv(65536)
            if not more:
                return
            data += more
        head, _, body = data.partition(b'\\r\\n\\r\\n')
        lines = head.decode('latin-1').split('\\r\\n')
        method, path = lines[0].split(' ')[:2]
        headers = {k.strip().lower(): v.strip() for k, v in (l.split(':', 1) for l in lines[1:] if ':' in l)}
        if path.startswith('/hello'):
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            print(json.dumps({"path": path, "cut": True}), flush=True)
            return
        while len(body) < int(headers.get('content-length', 0)):
            body += c.recv(65536)
        print(json.dumps({"path": path, "method": method, "cookie": headers.get('cookie'), "body": body.decode()}), flush=True)
        out = PAGE if path == '/' else b'{}'
        kind = b'text/html' if path == '/' else b'application/json'
        c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Type: ' + kind + b'\\r\\nContent-Length: ' + str(len(out)).encode() + b'\\r\\nConnection: close\\r\\n\\r\\n' + out)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1])))
s.listen(64)
print(json.dumps({"listening": True}), flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
`;

// As another account, once Zephlin is back: what the parts taken from the tab open, by a
// local file, a call and the WebSocket; prints {asset, invoke, ws} as {status, body}.
const USE_STOLEN = `
import json, socket, sys
port, cookie, key, asset_url = sys.argv[1:5]
def ask(lines, body=b''):
    c = socket.create_connection(('127.0.0.1', int(port)), timeout=10)
    c.sendall(('\\r\\n'.join(lines + ['Host: 127.0.0.1:' + port, 'Cookie: ' + cookie, '', ''])).encode() + body)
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
  it('hands that account nothing that opens the session or a file, the reloaded tab opens again from the file, and the tab that waited comes back', { timeout: 120_000 }, async () => {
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

      z.signal('SIGKILL');
      await z.exited;
      squatter = await squat(port, CUTTER);
      for (const page of [reloaded, waiting]) await page.locator('[data-testid=link-lost]').waitFor({ timeout: 10_000 });
      await waitFor(() => squatter.requests().filter((r) => r.cut).length >= 2, 'knocks cut', 10_000);
      await reloaded.reload();
      await waitFor(() => squatter.requests().some((r) => r.path === '/stolen'), 'what the reloaded tab keeps', 10_000);
      const stolen = squatter.requests().find((r) => r.path === '/stolen');
      const cookie = squatter.requests().find((r) => r.path === '/' && r.cookie)?.cookie;
      assert.ok(cookie?.includes('zl_session='), JSON.stringify(squatter.requests()));
      assert.deepEqual(JSON.parse(JSON.parse(stolen.body).session), { key, asset });
      await squatter.stop();
      squatter = null;

      let loads = 0;
      waiting.on('load', () => (loads += 1));
      z = await z.restart();
      assert.equal(z.port, port);
      // The other account, with all it took, opens nothing: no file, no call, no socket.
      const used = await useStolen([port, cookie, key, assetUrl]);
      for (const [what, answer] of Object.entries(used)) {
        assert.equal(answer.status, 401, `${what}: ${answer.body.slice(0, 200)}`);
        assert.ok(!answer.body.includes('only for the user'), what);
      }
      // The tab that waited comes back by itself and works.
      await waitFor(() => loads > 0, 'the waiting tab loaded anew', 20_000);
      await waiting.waitForSelector('[data-testid=sidebar]');
      await waitFor(async () => (await waiting.locator('[data-link]').count()) === 0, 'the waiting tab back');
      await waiting.keyboard.press('Control+Comma');
      await waiting.locator('[data-testid=settings]').waitFor();
      assert.equal(await waiting.evaluate(async (u) => (await fetch(u)).status, assetUrl), 401, 'the old asset path opens nothing');
      // The reloaded tab, loaded again from Zephlin, says to open the file again.
      await reloaded.reload();
      const notice = reloaded.locator('[data-testid=link-reloaded]');
      await notice.waitFor({ timeout: 10_000 });
      assert.equal(await notice.locator('h2').textContent(), 'Open Zephlin again from its opening file');
      assert.ok((await notice.textContent()).includes(`open-${port}.html`));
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
