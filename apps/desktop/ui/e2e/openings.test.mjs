// A long day of openings of the opening file, in Chromium against the real zephlin: each
// opening adds a session, which ends only 10 minutes after its tab let go of it, so after
// hundreds of them (and a restart between) the tab the file just opened still finds the
// program's proof of its own session and shows the page, and each replaced tab still open its
// own; a tab whose session ended for newer ones that hold their sockets says why, in English
// and Chinese.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { request } from 'node:http';
import { connect } from 'node:net';
import { CASE_LIMIT, launchBrowser, openFromFile, startZephlin, waitFor } from './harness.mjs';
import { shot } from './seeded.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// The address the opening file holds now, which it sends the browser on to.
function address(z) {
  const held = /url=([^"]+)"/.exec(readFileSync(z.openFile, 'utf8'));
  assert.ok(held, 'the opening file holds an address');
  return held[1];
}

// A tab that the opening file opens and that shows the page: it found the program's proof.
async function openTab(context, z) {
  const page = await openFromFile(context, z);
  await page.waitForSelector('[data-testid=sidebar]');
  await waitFor(async () => (await page.locator('[data-link]').count()) === 0, 'the tab linked');
  return page;
}

// An opening in a tab that goes on to the next as soon as the opening is answered (it opened a
// session), whether or not the page it moves on to has loaded.
async function churnOpening(tab, z) {
  const at = address(z);
  const answered = tab.waitForResponse((r) => r.url() === at);
  await tab.goto(at, { waitUntil: 'commit' }).catch((e) => {
    // The opening's answer moves on by itself as soon as it is in.
    if (!/interrupted by another navigation|ERR_ABORTED/.test(e.message)) throw e;
  });
  assert.equal((await answered).status(), 200, 'the opening opened a session');
}

const notice = (page) => page.locator('[data-link]').getAttribute('data-link');

// One request to the host at its name, without the system's resolver: status, headers, body.
function ask(z, host, path, { method = 'GET', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const r = request({ host: '127.0.0.1', port: z.port, path, method, headers: { Host: host, ...headers } }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    r.on('error', reject);
    r.end();
  });
}

// A page elsewhere that the opening file opened and that holds its socket, as a tab does: the
// opening, the trade of its code and its WebSocket, by hand. Answers the socket.
async function heldSession(z) {
  const url = new URL(address(z));
  const opened = await ask(z, url.host, url.pathname + url.search);
  const cookie = String(opened.headers['set-cookie']).split(';')[0];
  const code = /url=\/#code=([0-9a-f]+)/.exec(opened.body)?.[1];
  assert.ok(code, opened.body);
  const traded = await ask(z, url.host, '/session', { method: 'POST', headers: { Cookie: cookie, 'X-Zephlin-Code': code } });
  const { key } = JSON.parse(traded.body);
  const socket = connect(z.port, '127.0.0.1');
  let head = '';
  const upgraded = new Promise((resolve, reject) => {
    socket.on('data', (d) => {
      if (!head.includes('\r\n\r\n')) head += d.toString('latin1');
      if (head.includes('\r\n\r\n')) resolve(head);
    });
    socket.on('error', reject);
  });
  socket.write(
    `GET /ws HTTP/1.1\r\nHost: ${url.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n` +
      `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Protocol: zephlin, zl-session.${key}\r\nCookie: ${cookie}\r\n\r\n`,
  );
  assert.match(await upgraded, /^HTTP\/1\.1 101/);
  return socket;
}

describe('many openings of the opening file', () => {
  it('the tab it just opened finds its own session after 500 openings with a restart between, and each replaced tab its own', { timeout: CASE_LIMIT }, async () => {
    let z = await startZephlin();
    const context = await browser.newContext({ locale: 'en-US' });
    try {
      // Most openings go as soon as they came, as a tab closed at once; every fiftieth opens a tab
      // that stays, six at most.
      const churn = await context.newPage();
      const tabs = [];
      for (let i = 1; i <= 500; i += 1) {
        if (i % 50 !== 0) {
          await churnOpening(churn, z);
          continue;
        }
        const tab = await openTab(context, z);
        for (const earlier of tabs) assert.equal(await notice(earlier), 'replaced', `a replaced tab at opening ${i}`);
        tabs.push(tab);
        if (tabs.length > 6) await tabs.shift().close();
        if (i !== 250) continue;
        // The tabs wait through a restart: the newest comes back, the others stay replaced.
        z = await z.restart();
        await waitFor(async () => (await tab.locator('[data-link]').count()) === 0 && new URL(tab.url()).origin === z.origin, 'the newest tab back');
        await tab.waitForSelector('[data-testid=sidebar]');
        for (const earlier of tabs.slice(0, -1)) await earlier.locator('[data-testid=link-replaced]').waitFor();
      }
      await shot(tabs.at(-1), 'openings-newest-after-500');
      await shot(tabs[0], 'openings-replaced-after-500');
    } finally {
      await context.close();
      await z.stop();
    }
  });

  const LINES = {
    'en-US': 'Zephlin keeps the sessions of at most 32 pages, and pages opened after this one took its place',
    'zh-CN': 'Zephlin 最多保留 32 个页面的会话，之后打开的页面占了这个页面的位置',
  };
  for (const locale of ['en-US', 'zh-CN']) {
    it(`a tab whose session ended for newer ones that hold their sockets says why (${locale})`, { timeout: CASE_LIMIT }, async () => {
      const z = await startZephlin();
      const context = await browser.newContext({ locale });
      const sockets = [];
      try {
        const page = await openTab(context, z);
        for (let i = 0; i < 32; i += 1) sockets.push(await heldSession(z));
        const told = page.locator('[data-testid=link-ended]');
        await told.waitFor();
        assert.ok((await told.innerText()).includes(LINES[locale]), await told.innerText());
        await shot(page, `openings-crowded-${locale}`);
      } finally {
        for (const s of sockets) s.destroy();
        await context.close();
        await z.stop();
      }
    });
  }
});
