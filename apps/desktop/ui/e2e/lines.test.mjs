// What a tab says about its program across a restart, in Chromium against the real zephlin,
// in English and Chinese: a replaced tab's downtime notice says it stays replaced (and it
// does); of a duplicated tab only the copy connected last comes back, and the other says
// that its copy has the session; a tab reloaded during the downtime after a mark whose save
// went unanswered gets the host's page, which names that change, while the earlier run's
// opening address gets the same page without one; and a wake that a full data disk cannot keep
// says why and comes back once there is room.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { CASE_LIMIT, homeEnv, launchBrowser, openFromFile, pageTimersRun, startZephlin, waitFor, zephlinPath } from './harness.mjs';
import { dataDir, shot } from './seeded.mjs';
import { openAnalysedProject } from './workspace.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

async function openPage(context, z) {
  const page = await openFromFile(context, z);
  await page.waitForSelector('[data-testid=sidebar]');
  return page;
}

// The page's texts in Chinese hold no English words but the program's name, its command, and
// file names and paths.
function assertChinese(text) {
  const names = /(\/[\w.-]+)+|Zephlin|zephlin --loopback|zephlin|IMG_\d+\.jpg|open-\d+\.html|xdg-open|loopback-host\.json\.corrupt-/g;
  assert.doesNotMatch(text.replace(names, ''), /[A-Za-z]{3,}/, text);
}

const LINES = {
  'en-US': {
    replaced: 'this page is still the one that was replaced',
    twin: 'only the copy that connected to it last can come back by itself',
    started: 'Zephlin has started again',
    carried: (photo) => `Zephlin stopped before it said whether it kept your last change on the page this tab held, so it may not have: ${photo} (Reject).`,
    change: 'your last change',
    unkept: (folder) => `Zephlin runs again, but it could not save what brings this page back: Not enough disk space in ${folder}: `,
    setAside: 'When Zephlin started again it found its record of the browser’s sessions damaged and set it aside',
    moved: (port) => `so Zephlin runs at port ${port} now, where this tab cannot follow it. Close this tab and open Zephlin’s opening file again.`,
    window: 'Zephlin runs in its window on the same data folder as this page',
    windowDo: 'quit the window and then start zephlin --loopback',
  },
  'zh-CN': {
    replaced: 'Zephlin 重新运行后这个页面仍然是被接管的那个',
    twin: '只有最后连上它的那个副本能自己连回去',
    started: 'Zephlin 已经重新启动',
    carried: (photo) => `Zephlin 还没说是否存下了这个标签页里那个页面上你最后的修改就停了，所以它可能没有存下：${photo}（淘汰）。`,
    change: '修改',
    unkept: (folder) => `Zephlin 已经重新运行，但没能保存接回这个页面所需的内容：${folder} 所在的磁盘空间不够：`,
    setAside: 'Zephlin 重新启动时发现它保存的浏览器会话记录已损坏，便把它放到了一边',
    moved: (port) => `所以 Zephlin 现在在端口 ${port} 上运行，这个标签页跟不过去。请关闭这个标签页，再次打开 Zephlin 的打开文件。`,
    window: 'Zephlin 正在它的窗口中使用和这个页面相同的数据文件夹',
    windowDo: '先退出窗口再运行 zephlin --loopback',
  },
};

// A private X display (Xvfb chooses its number), for the program's window.
async function startDisplay() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let said = '';
  const number = await new Promise((resolve, reject) => {
    child.stdio[3].on('data', (d) => {
      said += d;
      if (said.includes('\n')) resolve(said.trim());
    });
    child.once('exit', (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
  return { name: `:${number}`, stop: () => child.kill('SIGTERM') };
}

// The program's window on the home of a loopback run, on the display.
function startWindow(home, display) {
  const env = { ...homeEnv(home), DISPLAY: display };
  delete env.WAYLAND_DISPLAY;
  return spawn(zephlinPath(), [], { env, stdio: 'ignore' });
}

describe('the lines of a tab across a restart', () => {
  for (const locale of ['en-US', 'zh-CN']) {
    it(`a replaced tab's downtime notice says it stays replaced, and it does (${locale})`, { timeout: CASE_LIMIT }, async () => {
      let z = await startZephlin();
      const context = await browser.newContext({ locale });
      try {
        const first = await openPage(context, z);
        await openPage(context, z);
        await first.locator('[data-testid=link-replaced]').waitFor();
        z.signal('SIGKILL');
        await z.exited;
        const lost = first.locator('[data-testid=link-lost]');
        await lost.waitFor();
        const text = await lost.textContent();
        assert.ok(text.includes(LINES[locale].replaced), text);
        if (locale === 'zh-CN') assertChinese(text);
        await shot(first, `lines-replaced-down-${locale}`);
        z = await z.restart();
        await first.locator('[data-testid=link-replaced]').waitFor();
      } finally {
        await context.close();
        await z.stop();
      }
    });

    it(`of a duplicated tab the copy connected last comes back and the other says so (${locale})`, { timeout: CASE_LIMIT }, async () => {
      let z = await startZephlin();
      const context = await browser.newContext({ locale });
      try {
        const first = await openPage(context, z);
        // As the browser's "Duplicate" does: the same address with a copy of the tab's storage.
        const kept = await first.evaluate(() => sessionStorage.getItem('zl.session'));
        const copy = await context.newPage();
        await copy.addInitScript((session) => {
          if (!sessionStorage.getItem('zl.session')) sessionStorage.setItem('zl.session', session);
        }, kept);
        await copy.goto(first.url());
        await copy.waitForSelector('[data-testid=sidebar]');
        await waitFor(async () => (await copy.locator('[data-link]').count()) === 0, 'the copy linked');
        z.signal('SIGKILL');
        await z.exited;
        await first.locator('[data-testid=link-lost]').waitFor();
        let loads = 0;
        copy.on('load', () => (loads += 1));
        z = await z.restart();
        const twin = first.locator('[data-testid=link-twin]');
        await twin.waitFor();
        const text = await twin.textContent();
        assert.ok(text.includes(LINES[locale].twin), text);
        assert.ok(text.includes(`open-${z.port}.html`), text);
        if (locale === 'zh-CN') assertChinese(text);
        await shot(first, `lines-twin-${locale}`);
        await waitFor(() => loads > 0, 'the copy loaded anew');
        await copy.waitForSelector('[data-testid=sidebar]');
        await waitFor(async () => (await copy.locator('[data-link]').count()) === 0, 'the copy back');
      } finally {
        await context.close();
        await z.stop();
      }
    });

    it(`a tab reloaded during the downtime after a mark names the change that may not have been kept, and the earlier run's address names none (${locale})`, { timeout: CASE_LIMIT }, async () => {
      const w = await openAnalysedProject(browser, { photos: 12, locale });
      const { page } = w;
      let z = w.z;
      const earlierOpening = z.url;
      try {
        const savesAnswered = () =>
          w.sent.filter((m) => m.cmd === 'projects_save').every((m) => w.received.some((r) => r.id === m.id && !('event' in r)));
        // A save still on its way when the program stops would hold the mark's save back behind
        // it: every save the page has begun (one starts 300 ms after a change) is answered first,
        // and none more has begun once every timer the page had set has run.
        const saves = () => w.sent.filter((m) => m.cmd === 'projects_save').length;
        const settled = async () => {
          const before = saves();
          await pageTimersRun(page, 700);
          return savesAnswered() && saves() === before;
        };
        const tile = page.locator('[data-testid=photo-tile] >> nth=3');
        const photo = (await tile.getAttribute('id')).split('/').pop();
        await tile.click();
        await waitFor(settled, "the page's saves answered");
        z.signal('SIGSTOP');
        await page.keyboard.press('x');
        await waitFor(() => w.sent.some((m) => m.cmd === 'projects_save' && m.args.json.includes('"reject"')), 'the save of the mark sent');
        z.signal('SIGKILL');
        await z.exited;
        await page.locator('[data-testid=link-lost]').waitFor();
        // Reloaded while nothing answers: the browser's own error page.
        const address = page.url();
        await page.reload().catch(() => undefined);
        z = await z.restart();
        // At the earlier run's name the host answers its own page, which names the change that
        // the page before the reload left in the tab. The tab goes there again as a reload does;
        // a reload of the browser's error page itself may find the error page's frame going away.
        await page.goto(address);
        const text = await page.innerText('body');
        assert.ok(text.includes(LINES[locale].started), text);
        assert.ok(text.includes(LINES[locale].carried(photo)), text);
        if (locale === 'zh-CN') assertChinese(text);
        await shot(page, `lines-reloaded-unsaved-${locale}`);
        // The earlier run's opening address, from the history in another tab: the same page,
        // which speaks of no change.
        const other = await w.context.newPage();
        const answer = await other.goto(earlierOpening);
        assert.equal(answer.status(), 401);
        const told = await other.innerText('body');
        assert.ok(told.includes(LINES[locale].started), told);
        assert.ok(!told.includes(LINES[locale].change), told);
        if (locale === 'zh-CN') assertChinese(told);
        await shot(other, `lines-earlier-opening-${locale}`);
      } finally {
        await w.context.close();
        await z.stop();
      }
    });

    it(`a tab left on a port that another program listened at says that Zephlin moved once that program quits (${locale})`, { timeout: CASE_LIMIT }, async () => {
      let z = await startZephlin();
      const context = await browser.newContext({ locale });
      let other;
      try {
        const page = await openPage(context, z);
        const left = z.port;
        z.signal('SIGTERM');
        await z.exited;
        await page.locator('[data-testid=link-lost]').waitFor();
        // Another program of the user's listens at the port meanwhile, and answers what it likes.
        other = createServer((req, res) => res.writeHead(404).end('not here'));
        await new Promise((r) => other.listen(left, '127.0.0.1', r));
        await page.locator('[data-testid=link-foreign]').waitFor();
        z = await startZephlin({}, z.home);
        assert.notEqual(z.port, left, 'Zephlin moved');
        await new Promise((r) => (other.closeAllConnections(), other.close(r)));
        other = null;
        const moved = page.locator('[data-testid=link-moved]');
        await moved.waitFor();
        const text = await moved.innerText();
        assert.ok(text.includes(LINES[locale].moved(z.port)), text);
        assert.ok(text.includes(`open-${z.port}.html`), text);
        if (locale === 'zh-CN') assertChinese(text);
        await shot(page, `lines-moved-${locale}`);
      } finally {
        other?.closeAllConnections();
        other?.close();
        await context.close();
        await z.stop();
      }
    });

    it(`a tab says that the window holds its data folder, and comes back once the window quits and the loopback host starts (${locale})`, { timeout: CASE_LIMIT }, async () => {
      let z = await startZephlin();
      const context = await browser.newContext({ locale });
      let display;
      let win;
      try {
        const page = await openPage(context, z);
        z.signal('SIGTERM');
        await z.exited;
        await page.locator('[data-testid=link-lost]').waitFor();
        display = await startDisplay();
        win = startWindow(z.home, display.name);
        const told = page.locator('[data-testid=link-window]');
        await told.waitFor();
        const text = await told.innerText();
        assert.ok(text.includes(LINES[locale].window), text);
        assert.ok(text.includes(LINES[locale].windowDo), text);
        if (locale === 'zh-CN') assertChinese(text);
        await shot(page, `lines-window-${locale}`);
        // As the tab says: the window quits, the loopback host starts, and the tab is back.
        win.kill('SIGTERM');
        await new Promise((r) => (win.exitCode !== null ? r() : win.once('exit', r)));
        z = await startZephlin({}, z.home);
        await waitFor(() => new URL(page.url()).origin === z.origin, 'the tab at the new origin');
        await page.waitForSelector('[data-testid=sidebar]');
        await waitFor(async () => (await page.locator('[data-link]').count()) === 0, 'the tab linked');
      } finally {
        if (win && win.exitCode === null) win.kill('SIGKILL');
        display?.stop();
        await context.close();
        await z.stop();
      }
    });

    it(`a tab whose session's damaged record was set aside says so (${locale})`, { timeout: CASE_LIMIT }, async () => {
      let z = await startZephlin();
      const context = await browser.newContext({ locale });
      try {
        const page = await openPage(context, z);
        const { key } = JSON.parse(await page.evaluate(() => sessionStorage.getItem('zl.session')));
        z.signal('SIGKILL');
        await z.exited;
        await page.locator('[data-testid=link-lost]').waitFor();
        // Cut short just after the runs' names, as a full disk or a crash of the file system may
        // leave it: the sessions' key marks come before them.
        const record = join(dataDir(z.home), 'loopback-host.json');
        const whole = readFileSync(record, 'utf8');
        const mark = whole.indexOf(createHash('sha256').update(key).digest('hex'));
        const names = whole.indexOf(']', whole.indexOf('"names":')) + 1;
        assert.ok(mark > 0 && mark < names, whole);
        writeFileSync(record, whole.slice(0, names));
        z = await z.restart();
        const told = page.locator('[data-testid=link-setaside]');
        await told.waitFor();
        const text = await told.innerText();
        assert.ok(text.includes(LINES[locale].setAside), text);
        assert.ok(text.includes(`open-${z.port}.html`), text);
        if (locale === 'zh-CN') assertChinese(text);
        await shot(page, `lines-set-aside-${locale}`);
      } finally {
        await context.close();
        await z.stop();
      }
    });

    it(`a wake that a full data disk cannot keep says why and comes back once there is room (${locale})`, { timeout: CASE_LIMIT }, async () => {
      const home = mkdtempSync(join(tmpdir(), 'zl-e2e-'));
      const data = join(home, 'data');
      mkdirSync(data, { recursive: true, mode: 0o700 });
      const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=64m,mode=0700', 'tmpfs', data], { encoding: 'utf8' });
      assert.equal(mounted.status, 0, `a tmpfs cannot be mounted here (CI runs as root): ${mounted.stderr}`);
      const filler = join(data, 'filler');
      let z;
      const context = await browser.newContext({ locale });
      try {
        z = await startZephlin({}, home);
        const page = await openPage(context, z);
        // The tab's wake waits until the disk is full.
        let full = false;
        await page.route('**/session', async (route) => {
          if (!full && route.request().headers()['x-zephlin-resume']) {
            spawnSync('dd', ['if=/dev/zero', `of=${filler}`, 'bs=64k'], { encoding: 'utf8' });
            full = true;
          }
          await route.continue();
        });
        z.signal('SIGKILL');
        await z.exited;
        await page.locator('[data-testid=link-lost]').waitFor();
        z = await startZephlin({}, home);
        const unkept = page.locator('[data-testid=link-unkept]');
        await unkept.waitFor();
        const text = await unkept.textContent();
        assert.ok(text.includes(LINES[locale].unkept(join(data, 'com.zephlin.app'))), text);
        if (locale === 'zh-CN') assertChinese(text);
        await shot(page, `lines-unkept-${locale}`);
        let loads = 0;
        page.on('load', () => (loads += 1));
        rmSync(filler);
        await waitFor(() => loads > 0, 'the tab back once there is room');
        await page.waitForSelector('[data-testid=sidebar]');
        await waitFor(async () => (await page.locator('[data-link]').count()) === 0, 'the tab linked');
      } finally {
        await context.close();
        if (z) {
          z.signal('SIGKILL');
          await z.exited;
        }
        spawnSync('umount', ['-l', data]);
        rmSync(home, { recursive: true, force: true });
      }
    });
  }
});
