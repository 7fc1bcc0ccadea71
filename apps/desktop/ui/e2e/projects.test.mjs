// The projects home in Chromium against the real zephlin --loopback: projects made from a
// picked folder and from the sample photos, rename, the recycle bin and its 7 days, and the
// project file that can be neither read nor set aside.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, pageTimersRun, settled, waitFor } from './harness.mjs';
import { dataDir, fresh as freshSeeded, project, projectsFile, shot } from './seeded.mjs';
import { openProject } from './workspace.mjs';

let browser;
before(async () => (browser = await launchBrowser()));
after(async () => browser?.close());

const DAY = 86_400_000;
const fresh = (options) => freshSeeded(browser, options);

const readDoc = (home) => JSON.parse(readFileSync(projectsFile(home), 'utf8'));
// Past every save the page would have begun by now (one begins 300 ms after a change).
const flush = async (page) => {
  await pageTimersRun(page, 700);
  await settled(page);
};
// Waits until the page's save has reached the file: on a busy machine it can take longer than
// the page's debounce. The file is replaced by a rename, so a read never sees half of it.
const saved = (home, check) => waitFor(() => existsSync(projectsFile(home)) && check(readDoc(home)), 'the page to save its projects');

describe('projects home', () => {
  it('makes a project from a picked folder, renames it and keeps it in the file', async () => {
    const t = await fresh();
    const folder = join(t.z.home, 'shoots', 'Lisbon 2026');
    mkdirSync(folder, { recursive: true });
    try {
      await t.page.waitForSelector('[data-testid=culling]');
      await shot(t.page, 'projects-en-first-run');
      t.page.once('dialog', (d) => d.accept(folder));
      await t.page.click('text=New project');
      await t.page.waitForSelector('[data-testid=open-project] >> text=Lisbon 2026');
      await t.page.click('text=All projects');
      const card = t.page.locator('[data-testid=project-card]');
      assert.equal(await card.count(), 1);
      assert.equal(await card.locator('.card-facts').textContent(), '0 photos · 1 folder');
      await card.locator('.card-name').dblclick();
      await t.page.fill('.inline-name', '  Lisbon, day one  ');
      await t.page.keyboard.press('Enter');
      assert.equal(await card.locator('.card-name').textContent(), 'Lisbon, day one');
      // An emptied name is refused and the old one stays.
      await card.locator('[aria-label="More actions"]').click();
      await t.page.click('role=menuitem[name=Rename]');
      await t.page.fill('.inline-name', '   ');
      await t.page.keyboard.press('Enter');
      assert.equal(await card.locator('.card-name').textContent(), 'Lisbon, day one');
      await saved(t.z.home, (d) => d.projects[0]?.name === 'Lisbon, day one');
      const doc = readDoc(t.z.home);
      assert.equal(doc.projects.length, 1);
      assert.deepEqual(doc.projects[0].folders, [folder]);
      assert.equal(doc.projects[0].name, 'Lisbon, day one');
      assert.equal(doc.activeId, null);
      assert.deepEqual(t.errors, []);
    } finally {
      await t.close();
    }
  });

  it('opens the sample photos as one project, the same one the second time', async () => {
    const t = await fresh();
    try {
      await t.page.click('text=Try the sample photos');
      // The name is a heading while the folder is looked through and a field once the ready
      // screen shows, which can come at once: wait for the field.
      const name = t.page.locator('[data-testid=open-project] input.ready-name');
      await name.waitFor();
      assert.equal(await name.inputValue(), 'Sample photos');
      // The sample photos start their analysis at once, which first asks for the models.
      const asked = t.page.locator('[data-testid=model-prompt]');
      await asked.waitFor();
      await t.page.keyboard.press('Escape');
      await asked.waitFor({ state: 'detached' });
      await waitFor(async () => (await t.page.locator('.collage img').count()) > 0, 'the collage');
      // The photos themselves load through the loopback host.
      await waitFor(
        () => t.page.evaluate(() => [...document.querySelectorAll('.collage img')].every((i) => i.complete && i.naturalWidth > 0)),
        'the collage photos',
      );
      await shot(t.page, 'prepare-en-samples');
      await t.page.click('text=All projects');
      await t.page.click('[data-testid=project-card]');
      await t.page.click('text=All projects');
      await saved(t.z.home, (d) => d.projects[0]?.onePerGroup === true);
      const doc = readDoc(t.z.home);
      assert.equal(doc.projects.length, 1);
      assert.equal(doc.projects[0].onePerGroup, true);
      assert.ok(existsSync(doc.projects[0].folders[0]), 'the samples folder exists');
    } finally {
      await t.close();
    }
  });

  it('moves a project to the bin with undo, counts its days, restores and deletes it for good', async () => {
    const now = Date.now();
    const t = await fresh({
      file: {
        projects: [
          project('pa', 'Wedding'),
          project('pb', 'Gone drive', { folders: ['/media/unplugged/shoot'] }),
          project('pc', 'Last week', { trashed: now - 6 * DAY - 1000 }),
          project('pd', 'Long ago', { trashed: now - 7 * DAY - 1000 }),
        ],
        activeId: null,
      },
    });
    try {
      const cards = t.page.locator('[data-testid=project-card]');
      // A project whose folders cannot be reached stays listed, marked as such.
      assert.deepEqual(await cards.locator('.card-name').allTextContents(), ['Wedding', 'Gone drive']);
      await cards.nth(1).locator('[data-testid=card-unreachable]').waitFor();
      assert.match(await cards.nth(1).textContent(), /Folder not reachable/);
      await shot(t.page, 'projects-en-home');
      // The expired one is gone from the file at once.
      await waitFor(() => readDoc(t.z.home).projects.length === 3, 'the cleaned file');
      await cards.first().locator('[aria-label="More actions"]').click();
      await t.page.click('role=menuitem[name="Move to recycle bin"]');
      const ask = t.page.locator('[data-testid=confirm-trash]');
      assert.match(await ask.textContent(), /“Wedding” moves to the bin and can be restored for 7 days\./);
      await shot(t.page, 'projects-en-confirm');
      await ask.locator('button.danger').click();
      assert.equal(await t.page.textContent('[data-testid=toast]'), 'Moved to the recycle bin · WeddingUndo');
      await t.page.click('[data-testid=toast] >> text=Undo');
      assert.equal(await cards.count(), 2);

      await t.page.click('text=Recycle bin · 1');
      assert.equal(await t.page.textContent('h1'), 'Recycle bin');
      assert.equal(await cards.locator('.card-facts').textContent(), '1 day left');
      await shot(t.page, 'projects-en-bin');
      await cards.locator('text=Delete forever').click();
      await cards.locator('text=Click again to delete forever').click();
      // An empty bin sends the page back to the projects.
      await t.page.waitForSelector('h1 >> text=Projects');
      await saved(t.z.home, (d) => d.projects.map((p) => p.id).join() === 'pa,pb');
      assert.deepEqual(readDoc(t.z.home).projects.map((p) => p.id), ['pa', 'pb']);
      assert.ok(t.sent.some((m) => m.cmd === 'forget_folders' && m.args.dirs.includes('/photos/pc')));
    } finally {
      await t.close();
    }
  });

  it('opens dropped folders: the project of a known folder, or a new one for several', async () => {
    // The window's host turns a drop into the "drag-*" events; here they reach the page over its
    // own WebSocket, as they would from the host.
    let socket;
    const t = await fresh({
      context: (ctx) =>
        ctx.routeWebSocket(/\/ws$/, (ws) => {
          ws.connectToServer();
          socket = ws;
        }),
      prepare: (home) => {
        for (const d of ['Porto', 'Braga', 'Faro']) mkdirSync(join(home, 'shoots', d), { recursive: true });
        writeFileSync(join(home, 'shoots', 'Braga', 'IMG_1.jpg'), 'x');
        writeFileSync(projectsFile(home), JSON.stringify({ projects: [project('pa', 'Porto days', { folders: [join(home, 'shoots', 'Porto')] })], activeId: null }));
      },
    });
    const shoots = join(t.z.home, 'shoots');
    const event = (name, payload) => socket.send(JSON.stringify({ event: name, payload }));
    try {
      await t.page.waitForSelector('[data-testid=project-card]');
      event('drag-enter', { paths: [], position: { x: 300, y: 300 } });
      await t.page.waitForSelector('[data-testid=drop-overlay]');
      await shot(t.page, 'projects-en-drop');
      event('drag-drop', { paths: [join(shoots, 'Porto/')], position: { x: 300, y: 300 } });
      await t.page.waitForSelector('[data-testid=drop-overlay]', { state: 'detached' });
      await t.page.waitForSelector('[data-testid=open-project]');
      await saved(t.z.home, (d) => d.activeId === 'pa');
      assert.equal(readDoc(t.z.home).activeId, 'pa');
      assert.equal(readDoc(t.z.home).projects.length, 1);

      await t.page.click('text=All projects');
      // A photo stands for its folder; what is not there is left out.
      event('drag-drop', { paths: [join(shoots, 'Braga', 'IMG_1.jpg'), join(shoots, 'Faro'), join(shoots, 'Nowhere')] });
      await waitFor(async () => (await t.page.locator('[data-testid=open-project] input.ready-name, [data-testid=open-project] h1').count()) > 0, 'the new project');
      await saved(t.z.home, (d) => d.projects.length === 2);
      const doc = readDoc(t.z.home);
      assert.equal(doc.projects.length, 2);
      assert.equal(doc.projects[1].name, 'Braga');
      assert.deepEqual(doc.projects[1].folders, [join(shoots, 'Braga'), join(shoots, 'Faro')]);
      assert.equal(doc.activeId, doc.projects[1].id);
      assert.deepEqual(t.errors, []);
    } finally {
      await t.close();
    }
  });

  for (const [locale, lang, text] of [
    ['en-US', 'en', { home: 'All projects', running: /^Analyzing on this computer · \d+ \/ 200$/, done: '“Harbour” is done', facts: '200 photos · 1 folder' }],
    ['zh-CN', 'zh', { home: '全部项目', running: /^正在本机分析 · \d+ \/ 200$/, done: '「Harbour」分析好了', facts: '200 张 · 1 个文件夹' }],
  ]) {
    it(`shows an analysis left running on its card, then a banner that opens the finished project (${lang})`, async () => {
      const w = await openProject(browser, { photos: 200, locale });
      try {
        await w.page.click('[data-testid=ready-stage] button.primary');
        await w.page.waitForSelector('[data-testid=open-project][data-phase=scanning]');
        await w.page.click(`text=${text.home}`);
        const facts = w.page.locator('[data-testid=project-card] .card-facts');
        await waitFor(async () => text.running.test(await facts.textContent()), 'the running card');
        await w.page.locator('[data-testid=project-card] [role=progressbar]').waitFor();
        await shot(w.page, `projects-${lang}-analyzing`);
        const banner = w.page.locator('[data-testid=done-banner]');
        await banner.waitFor();
        assert.equal(await banner.locator('span').textContent(), text.done);
        assert.equal(await facts.textContent(), text.facts);
        // The four best photos make the cover, each one inside it.
        const inside = await w.page.$$eval('[data-testid=project-card] .card-cover img', (imgs) =>
          imgs.map((i) => {
            const r = i.getBoundingClientRect();
            const c = i.parentElement.getBoundingClientRect();
            return r.height > 0 && r.top >= c.top - 1 && r.bottom <= c.bottom + 1;
          }),
        );
        assert.deepEqual(inside, [true, true, true, true]);
        await shot(w.page, `projects-${lang}-done`);
        await banner.locator('button.primary').click();
        await w.page.waitForSelector('[data-testid=open-project][data-phase=done]');
        assert.deepEqual(w.errors, []);
      } finally {
        await w.close();
      }
    });
  }

  it('stays read-only and says so when the file can neither be parsed nor set aside', async () => {
    const garbage = '{"projects": [ not json';
    const t = await fresh({
      file: garbage,
      prepare: (home) => {
        // Every name the file could be set aside under is taken.
        const s = Math.floor(Date.now() / 1000);
        for (let i = -5; i < 120; i += 1) mkdirSync(`${projectsFile(home)}.corrupt-${s + i}`);
      },
    });
    try {
      const notice = await t.page.waitForSelector('[data-testid=read-only]');
      assert.match(await notice.textContent(), /could not be read .*Nothing is saved/);
      await shot(t.page, 'projects-en-read-only');
      const folder = join(t.z.home, 'x');
      mkdirSync(folder);
      t.page.once('dialog', (d) => d.accept(folder));
      await t.page.click('text=New project');
      await t.page.waitForSelector('[data-testid=open-project]');
      await flush(t.page);
      assert.equal(readFileSync(projectsFile(t.z.home), 'utf8'), garbage);
      assert.ok(!t.sent.some((m) => m.cmd === 'projects_save'));
    } finally {
      await t.close();
    }
  });

  it('sets an unparsable file aside and starts with an empty list', async () => {
    const t = await fresh({ file: '{"projects": {"a": 1}}' });
    try {
      await t.page.waitForSelector('[data-testid=set-aside]');
      const aside = readdirSync(dataDir(t.z.home)).filter((n) => n.startsWith('projects.json.corrupt-'));
      assert.equal(aside.length, 1);
      assert.equal(readFileSync(join(dataDir(t.z.home), aside[0]), 'utf8'), '{"projects": {"a": 1}}');
      // The notice follows into the first project opened, above its own lines, once.
      const folder = join(t.z.home, 'x');
      mkdirSync(folder);
      t.page.once('dialog', (d) => d.accept(folder));
      await t.page.click('text=New project');
      const line = t.page.locator('[data-testid=open-project] [data-testid=load-corrupt]');
      assert.match(await line.textContent(), /set aside \(projects\.json\.corrupt-…\)/);
      await t.page.locator('[data-testid=open-project] [data-testid=error-line]').waitFor();
      await shot(t.page, 'projects-en-set-aside-open');
      assert.equal(await t.page.locator('[data-testid=load-corrupt]').count(), 1);
    } finally {
      await t.close();
    }
  });

  it('says where a file that is not even text went', async () => {
    const bytes = Buffer.from('{"projects":[{"id":"a","name":"\xff\xfe"}]}', 'latin1');
    const t = await fresh({ file: bytes });
    try {
      await t.page.waitForSelector('[data-testid=set-aside]');
      const aside = readdirSync(dataDir(t.z.home)).filter((n) => n.startsWith('projects.json.corrupt-'));
      assert.equal(aside.length, 1);
      assert.deepEqual(readFileSync(join(dataDir(t.z.home), aside[0])), bytes);
      assert.ok(!t.sent.some((m) => m.cmd === 'projects_quarantine'));
    } finally {
      await t.close();
    }
  });

  it('takes screenshots of the home, its search, the bin and the read-only notice in Chinese', async () => {
    const now = Date.now();
    // The search answers come from the test: the screenshot is of the page's hits, not the index.
    const hits = [1, 2, 3].map((k) => ({ path: `/photos/pa/IMG_${k}.jpg`, name: `IMG_${k}.jpg`, thumb: '', width: 300, height: 200, score: 1 }));
    const t = await fresh({
      locale: 'zh-CN',
      colorScheme: 'dark',
      file: { projects: [project('pa', '婚礼'), project('pb', '街拍', { count: 1 }), project('pc', '上周', { trashed: now - 2 * DAY })], activeId: null },
      context: (ctx) =>
        ctx.routeWebSocket(/\/ws$/, (ws) => {
          const server = ws.connectToServer();
          const fake = { search_status: () => ({ available: true, ready: 1, total: 1 }), search_photos: (a) => (a.query === '海边' ? hits : []) };
          ws.onMessage((text) => {
            const m = JSON.parse(String(text));
            if (fake[m.cmd]) ws.send(JSON.stringify({ id: m.id, ok: fake[m.cmd](m.args ?? {}) }));
            else server.send(text);
          });
        }),
    });
    try {
      const facts = await t.page.locator('[data-testid=project-card] .card-facts').allTextContents();
      assert.deepEqual(facts, ['12 张 · 1 个文件夹', '1 张 · 1 个文件夹']);
      // Not analysed yet: the covers are bare, never "no photos yet" over a count of photos.
      assert.deepEqual(await t.page.locator('[data-testid=project-card] .card-cover').allTextContents(), ['', '']);
      await t.page.locator('[data-testid=card-unreachable]').first().waitFor();
      assert.equal(await t.page.locator('[data-testid=card-unreachable]').first().textContent(), '文件夹无法访问：硬盘已拔出或共享已离线？');
      await shot(t.page, 'projects-zh-home');
      await t.page.locator('[data-testid=project-card] [aria-label="更多操作"]').first().click();
      await t.page.click('role=menuitem[name="移到回收站"]');
      await t.page.waitForSelector('[data-testid=confirm-trash]');
      await shot(t.page, 'projects-zh-confirm');
      await t.page.keyboard.press('Escape');
      await t.page.waitForSelector('[data-testid=confirm-trash]', { state: 'detached' });
      // Ctrl-F reaches the home's search box from anywhere on the page.
      await t.page.locator('[data-testid=search-field]').waitFor();
      await t.page.locator('h1, h2').first().click();
      await t.page.keyboard.press('Control+f');
      await waitFor(() => t.page.evaluate(() => document.activeElement?.getAttribute('data-testid') === 'search-field'), 'Ctrl-F focusing the search box');
      await t.page.fill('[data-testid=search-field]', '海边');
      await t.page.waitForSelector('[data-testid=hit-group]');
      await shot(t.page, 'projects-zh-search');
      await t.page.fill('[data-testid=search-field]', '雪山');
      await t.page.waitForSelector('.home-results.empty');
      assert.match(await t.page.textContent('.home-results'), /没有找到/);
      await t.page.fill('[data-testid=search-field]', '');
      await t.page.click('text=回收站 · 1');
      assert.equal(await t.page.textContent('[data-testid=project-card] .card-facts'), '还剩 5 天');
      await shot(t.page, 'projects-zh-bin');
    } finally {
      await t.close();
    }
    const ro = await fresh({
      locale: 'zh-CN',
      file: '{"projects": [ not json',
      prepare: (home) => {
        const s = Math.floor(Date.now() / 1000);
        for (let i = -5; i < 120; i += 1) mkdirSync(`${projectsFile(home)}.corrupt-${s + i}`);
      },
    });
    try {
      assert.match(await (await ro.page.waitForSelector('[data-testid=read-only]')).textContent(), /项目列表读不出来/);
      await shot(ro.page, 'projects-zh-read-only');
    } finally {
      await ro.close();
    }
    const aside = await fresh({ locale: 'zh-CN', file: '{"projects": 1}' });
    try {
      const folder = join(aside.z.home, 'x');
      mkdirSync(folder);
      aside.page.once('dialog', (d) => d.accept(folder));
      await aside.page.click('text=新建项目');
      assert.match(await aside.page.locator('[data-testid=open-project] [data-testid=load-corrupt]').textContent(), /已经放到一边/);
      await shot(aside.page, 'projects-zh-set-aside-open');
    } finally {
      await aside.close();
    }
  });

  it('takes screenshots of the first run and a drop in Chinese', async () => {
    let socket;
    const t = await fresh({
      locale: 'zh-CN',
      context: (ctx) =>
        ctx.routeWebSocket(/\/ws$/, (ws) => {
          ws.connectToServer();
          socket = ws;
        }),
    });
    try {
      await t.page.waitForSelector('[data-testid=culling]');
      await shot(t.page, 'projects-zh-first-run');
      socket.send(JSON.stringify({ event: 'drag-enter', payload: { paths: [], position: { x: 10, y: 10 } } }));
      await t.page.waitForSelector('[data-testid=drop-overlay]');
      await shot(t.page, 'projects-zh-drop');
      socket.send(JSON.stringify({ event: 'drag-leave', payload: null }));
      await t.page.waitForSelector('[data-testid=drop-overlay]', { state: 'detached' });
    } finally {
      await t.close();
    }
  });
});
