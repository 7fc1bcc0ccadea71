// A copy of Zephlin killed while a share that does not answer holds it keeps its port until the
// share answers, and the next start serves the page at a stand-in port for that run. A tab
// opened in that run, in Chromium against the real zephlin, in English and in Chinese: once
// that run has quit and Zephlin runs at its own port again, the tab says that Zephlin is back at
// its own address and how to open it, where it said that Zephlin was not running.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { CASE_LIMIT, launchBrowser, openFromFile, startZephlin, waitFor } from './harness.mjs';
import { writeLargeJpeg } from './media.mjs';
import { shot } from './seeded.mjs';
import { mountStalledShare } from './stalled.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const TEXTS = {
  'en-US': {
    lost: 'Zephlin is not running',
    title: 'Zephlin is back at its own address',
    body: (port) => `Zephlin runs at its own port ${port} again, where this tab cannot follow it.`,
  },
  'zh-CN': {
    lost: 'Zephlin 没有在运行',
    title: 'Zephlin 回到了自己的地址',
    body: (port) => `现在 Zephlin 又在它自己的端口 ${port} 上运行，这个标签页跟不过去。`,
  },
};

// A call with the token that the program does not answer while the share holds it; its
// connection is left open.
function heldCall(z, name, args) {
  const body = JSON.stringify(args);
  const req = request({
    host: '127.0.0.1',
    port: z.port,
    method: 'POST',
    path: `/invoke/${name}`,
    headers: { Host: new URL(z.origin).host, 'X-Zephlin-Token': z.token, 'Content-Length': Buffer.byteLength(body) },
  });
  req.on('error', () => {});
  req.end(body);
  return req;
}

// Whether the process has ended but for threads that the share holds in the kernel.
function endedButHeld(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] === 'Z';
  } catch {
    return false;
  }
}

describe('a tab opened while the page stood in at another port', () => {
  for (const locale of ['en-US', 'zh-CN']) {
    it(`learns that Zephlin is back at its own address once it runs there again (${locale})`, { timeout: CASE_LIMIT }, async (ctx) => {
      const texts = TEXTS[locale];
      const first = await startZephlin();
      const photo = join(first.home, 'photo.jpg');
      writeLargeJpeg(photo, 640, 480);
      const share = await mountStalledShare(join(first.home, 'Share'), 150, photo);
      if (share.why) {
        await first.stop();
        ctx.skip(share.why);
        return;
      }
      const held = [];
      let standIn = null;
      let back = null;
      const context = await browser.newContext({ locale });
      try {
        // As many calls held on the share as the program runs at once: killed, it cannot end.
        for (let i = 0; i < 16; i += 1) held.push(heldCall(first, 'photo_info', { path: join(share.path, `held${i}`, 'photo.jpg') }));
        await waitFor(() => share.held() >= 16, 'the calls held on the share');
        first.signal('SIGKILL');
        await waitFor(() => endedButHeld(first.pid), 'the killed copy held by the share');

        standIn = await startZephlin({}, first.home);
        assert.notEqual(standIn.port, first.port);
        assert.match(standIn.log(), new RegExp(`port ${first.port} is still held by the copy of Zephlin that ran before`));
        const page = await openFromFile(context, standIn);
        await page.waitForSelector('[data-testid=sidebar]');
        await waitFor(async () => (await page.locator('[data-link]').count()) === 0, 'the page linked to zephlin');

        standIn.signal('SIGTERM');
        await standIn.exited;
        const lost = page.locator('[data-testid=link-lost]');
        await lost.waitFor();
        assert.equal(await lost.locator('h2').textContent(), texts.lost);

        share.release();
        await first.exited;
        back = await startZephlin({}, first.home);
        assert.equal(back.port, first.port, back.log());
        const told = page.locator('[data-testid=link-moved]');
        await told.waitFor();
        assert.equal(await told.locator('h2').textContent(), texts.title);
        const text = await told.textContent();
        assert.ok(text.includes(texts.body(first.port)), text);
        assert.ok(text.includes(`open-${first.port}.html`), text);
        await shot(page, `stand-in-tab-back-${locale}`);
        // A fresh opening works at the page's own address.
        const fresh = await openFromFile(context, back);
        await fresh.waitForSelector('[data-testid=sidebar]');
        await waitFor(async () => (await fresh.locator('[data-link]').count()) === 0, 'the fresh page linked to zephlin');
      } finally {
        for (const req of held) req.destroy();
        await context.close();
        share.release();
        await share.stop();
        if (back) await back.stop();
        else if (standIn) await standIn.stop();
        first.signal('SIGKILL');
        await first.exited;
        await first.stop();
      }
    });
  }
});
