// Marking in Chromium against the real zephlin: every marking key of both presets, stars,
// turns, undo and redo (50 steps deep, one step for a press that arrives both as a key and
// as the menu's item), text fields left alone, and the marks written into the JPEG files'
// XMP and put back, read with exiftool.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { launchBrowser, pageTimersRun, settled, waitFor } from './harness.mjs';
import { projectsFile, shot } from './seeded.mjs';
import { openAnalysedProject, startWorkspaceZephlin } from './workspace.mjs';

const PHOTOS = 12;
let browser;
let z;
let w;
// The page's socket, routed through the test so that it can deliver menu items and make
// calls of its own on the page's channel.
let socket;
const fromPage = [];
const answers = new Map();
// The ids of the page's calls that the program has answered.
const answered = new Set();

before(async () => {
  browser = await launchBrowser();
  z = await startWorkspaceZephlin();
  w = await openAnalysedProject(browser, { photos: PHOTOS, home: z, settings: { learn: false } });
  await w.page.routeWebSocket(/\/ws$/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => {
      try {
        fromPage.push(JSON.parse(String(m)));
      } catch {
        /* not a call */
      }
      server.send(m);
    });
    server.onMessage((m) => {
      const msg = JSON.parse(String(m));
      if (typeof msg.id === 'number' && msg.id >= 1e9) answers.set(msg.id, msg);
      else {
        if (typeof msg.id === 'number') answered.add(msg.id);
        ws.send(m);
      }
    });
    socket = { page: ws, server };
  });
  await reload();
});

after(async () => {
  await w?.close();
  await z?.stop();
  await browser?.close();
});

async function reload(settings) {
  const { page } = w;
  if (settings) {
    await page.evaluate((s) => {
      const old = JSON.parse(localStorage.getItem('zl.settings') ?? '{}');
      localStorage.setItem('zl.settings', JSON.stringify({ ...old, ...s }));
    }, settings);
  }
  socket = null;
  // A page loaded anew numbers its calls from the start again.
  fromPage.length = 0;
  answered.clear();
  await page.reload();
  await page.waitForSelector('[data-testid=open-project][data-phase=done]');
  await page.waitForSelector('[data-testid=photo-tile].interactive');
  await waitFor(() => socket, 'the routed socket');
}

let callId = 1e9;
async function call(cmd, args) {
  const id = callId++;
  socket.server.send(JSON.stringify({ id, cmd, args }));
  const answer = await waitFor(() => answers.get(id), cmd);
  if ('error' in answer) throw new Error(`${cmd}: ${answer.error}`);
  return answer.ok;
}

const stored = () => JSON.parse(readFileSync(projectsFile(z.home), 'utf8')).projects.find((p) => p.id === w.project.id);
const marks = () => {
  const p = stored();
  return { overrides: p.overrides ?? {}, stars: p.stars ?? {} };
};
const name = (path) => path.slice(path.lastIndexOf('/') + 1);
// The marks as short names, for readable assertions.
const short = () => {
  const { overrides, stars } = marks();
  const o = Object.fromEntries(Object.entries(overrides).map(([k, v]) => [name(k), v]));
  const s = Object.fromEntries(Object.entries(stars).map(([k, v]) => [name(k), v]));
  return { o, s };
};
// The failure tells what was stored when the wait ended.
const expectMarks = (want, what) =>
  waitFor(() => JSON.stringify(short()) === JSON.stringify(want), { toString: () => `${what}: ${JSON.stringify(want)}, stored ${JSON.stringify(short())}` });

const tile = (i) => w.page.locator(`[id="t-${w.paths[i]}"]`);
const tileState = (i) => tile(i).evaluate((el) => (el.className.match(/state-(\w+)/) ?? [])[1] ?? '');

async function firstInOrder() {
  // The wall's order (group sort), as the navigation list walks it.
  const ids = await w.page.$$eval('[data-testid=photo-tile]', (ts) => ts.map((t) => t.id.slice(2)));
  return ids.map((p) => w.paths.indexOf(p));
}

// A second undo within 120 ms of the page's clock is taken for the same press (the window hands
// one press over twice): the next press waits until the page's clock has gone past that.
const pastUndoGap = () => pageTimersRun(w.page, 130);
async function undo(times = 1, redo = false) {
  for (let i = 0; i < times; i++) {
    await w.page.keyboard.press(redo ? 'Control+Shift+Z' : 'Control+Z');
    await pastUndoGap();
  }
}

// What the last keys did has reached the disk: the page has run every timer they set (a save
// begins 300 ms after a change) and the program has answered every save the page sent.
async function quiet() {
  await pageTimersRun(w.page, 400);
  await waitFor(() => fromPage.filter((m) => m.cmd === 'projects_save').every((m) => answered.has(m.id)), 'the saves answered');
}

// Each case starts from no marks and the default settings.
async function clearAll() {
  const doc = JSON.parse(readFileSync(projectsFile(z.home), 'utf8'));
  for (const p of doc.projects) {
    p.overrides = {};
    delete p.stars;
  }
  await w.page.evaluate(() => localStorage.removeItem('zl.settings'));
  writeFileSync(projectsFile(z.home), JSON.stringify(doc));
  await reload({ learn: false });
  assert.deepEqual(short(), { o: {}, s: {} });
}

describe('marking keys, undo and redo', () => {
  it('marks, rates, undoes and redoes with the default keys', async () => {
    const { page } = w;
    const order = await firstInOrder();
    const [a, b, c] = order.map((i) => name(w.paths[i]));
    await tile(order[0]).click();
    await page.keyboard.press('p');
    await expectMarks({ o: { [a]: 'keep' }, s: {} }, 'p keeps');
    await waitFor(async () => (await tileState(order[0])) === 'keep', 'the keep mark on the tile');
    // The selection moved on by itself: the next keys mark the next photos.
    await page.keyboard.press('r');
    await page.keyboard.press('x');
    await expectMarks({ o: { [a]: 'keep', [b]: 'review', [c]: 'reject' }, s: {} }, 'r and x');
    // Stars on a photo that is not kept keep it, in one step with the stars.
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('4');
    await expectMarks({ o: { [a]: 'keep', [b]: 'review', [c]: 'keep' }, s: { [c]: 4 } }, '4 keeps with stars');
    await page.keyboard.press('4');
    await expectMarks({ o: { [a]: 'keep', [b]: 'review', [c]: 'keep' }, s: {} }, '4 again clears the stars');
    await page.keyboard.press('m');
    await page.keyboard.press('z');
    await page.keyboard.press('c');
    await quiet();
    assert.deepEqual(short().o, { [a]: 'keep', [b]: 'review', [c]: 'keep' }, 'm, z and c mark nothing');

    await undo();
    await expectMarks({ o: { [a]: 'keep', [b]: 'review', [c]: 'keep' }, s: { [c]: 4 } }, 'undo the cleared stars');
    await undo();
    await expectMarks({ o: { [a]: 'keep', [b]: 'review', [c]: 'reject' }, s: {} }, 'undo 4: mark and stars in one step');
    await undo(3);
    await expectMarks({ o: {}, s: {} }, 'all undone');
    await undo(1);
    await undo(2, true);
    await expectMarks({ o: { [a]: 'keep', [b]: 'review' }, s: {} }, 'two redone');
    await waitFor(async () => (await tileState(order[1])) === 'review', 'the review mark drawn again');

    // One press that comes as a key event and as the menu's item is one step back. The
    // window hands the page both at the same moment, and so does the test: sent one after
    // the other's handling, a busy machine can put the two further apart than one press.
    const press = page.keyboard.press('Control+Z');
    socket.page.send(JSON.stringify({ event: 'menu', payload: 'undo' }));
    await press;
    await pastUndoGap();
    await expectMarks({ o: { [a]: 'keep' }, s: {} }, 'key and menu item undo one step');
    socket.page.send(JSON.stringify({ event: 'menu', payload: 'redo' }));
    await expectMarks({ o: { [a]: 'keep', [b]: 'review' }, s: {} }, 'the menu item alone redoes');
    // Ctrl+Y is the other redo key on Linux.
    await undo();
    await expectMarks({ o: { [a]: 'keep' }, s: {} }, 'undone again');
    await page.keyboard.press('Control+Y');
    await expectMarks({ o: { [a]: 'keep', [b]: 'review' }, s: {} }, 'Ctrl+Y redoes');
    await shot(page, 'marks-en-wall');
    assert.deepEqual(w.errors, []);
    await clearAll();
  });

  it('marks with the left-hand keys', async () => {
    const { page } = w;
    await reload({ keymap: { preset: 'left', custom: {} }, learn: false });
    await expectMarks({ o: {}, s: {} }, 'a fresh start');
    const order = await firstInOrder();
    const [a, b, c] = order.map((i) => name(w.paths[i]));
    await tile(order[0]).click();
    await page.keyboard.press('z');
    await page.keyboard.press('c');
    await page.keyboard.press('x');
    await expectMarks({ o: { [a]: 'keep', [b]: 'review', [c]: 'reject' }, s: {} }, 'z, c and x');
    await page.keyboard.press('p');
    await page.keyboard.press('r');
    await page.keyboard.press('v');
    await quiet();
    assert.deepEqual(short().o, { [a]: 'keep', [b]: 'review', [c]: 'reject' }, 'p, r and v mark nothing');
    // Shift with the arrows takes a range; one key marks all of it.
    await tile(order[0]).click();
    await page.keyboard.press('Shift+ArrowRight');
    await page.keyboard.press('Shift+ArrowRight');
    await page.keyboard.press('x');
    await expectMarks({ o: { [a]: 'reject', [b]: 'reject', [c]: 'reject' }, s: {} }, 'the range rejected');
    await undo();
    await expectMarks({ o: { [a]: 'keep', [b]: 'review', [c]: 'reject' }, s: {} }, 'the range undone in one step');
    await page.keyboard.press('?');
    await page.waitForSelector('[data-testid=shortcut-help]');
    const help = await page.textContent('[data-testid=shortcut-help]');
    assert.match(help, /ZKeep/);
    assert.match(help, /CReview/);
    assert.match(help, /Ctrl\+⇧\+ZCtrl\+YRedo/);
    await shot(page, 'marks-en-help-left');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=shortcut-help]', { state: 'detached' });
    await clearAll();
  });

  it('moves over the wall with the keys, clears stars with 0 and opens the viewer with Space', async () => {
    const { page } = w;
    const order = await firstInOrder();
    // The tile under the selection frame, by its place on the wall.
    const selectedAt = async () => {
      const at = await page.$eval('.wall-frame.selected', (el) => el.style.transform);
      return page.$$eval('[data-testid=photo-tile]', (ts, t) => ts.findIndex((x) => x.style.transform === t), at);
    };
    const top = (i) => tile(order[i]).evaluate((el) => el.getBoundingClientRect().top);
    await tile(order[1]).click();
    await page.keyboard.press('End');
    await waitFor(async () => (await selectedAt()) === order.length - 1, 'End: the last photo');
    await page.keyboard.press('Home');
    await waitFor(async () => (await selectedAt()) === 0, 'Home: the first photo');
    await page.keyboard.press('ArrowDown');
    await waitFor(async () => (await selectedAt()) > 0, 'a row down');
    const below = await selectedAt();
    assert.ok((await top(below)) > (await top(0)), 'the row below');
    await page.keyboard.press('ArrowUp');
    await waitFor(async () => (await selectedAt()) === 0, 'a row up');
    await page.keyboard.press('PageDown');
    await waitFor(async () => (await selectedAt()) > 0, 'a page down');
    await page.keyboard.press('PageUp');
    await waitFor(async () => (await selectedAt()) === 0, 'a page up: the first photo');
    const a = name(w.paths[order[0]]);
    await page.keyboard.press('5');
    await waitFor(() => short().s[a] === 5, 'five stars');
    await page.keyboard.press('0');
    await waitFor(() => short().s[a] === undefined, '0 clears the stars');
    await page.keyboard.press(' ');
    await page.waitForSelector('[data-testid=viewer]');
    assert.equal(await page.getAttribute('[data-testid=viewer]', 'data-path'), w.paths[order[0]]);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=viewer]', { state: 'detached' });
    await clearAll();
  });

  it('keeps 50 steps, and a new mark after an undo empties the redo stack', async () => {
    const { page } = w;
    await reload({ autoAdvance: false, learn: false });
    const order = await firstInOrder();
    const a = name(w.paths[order[0]]);
    await tile(order[0]).click();
    for (let i = 0; i < 51; i++) await page.keyboard.press(i % 2 === 0 ? 'p' : 'x');
    await expectMarks({ o: { [a]: 'keep' }, s: {} }, '51 marks');
    await undo(51);
    await expectMarks({ o: { [a]: 'keep' }, s: {} }, 'only the last 50 undone');
    await undo(1, true);
    await expectMarks({ o: { [a]: 'reject' }, s: {} }, 'one redone');
    await page.keyboard.press('r');
    await expectMarks({ o: { [a]: 'review' }, s: {} }, 'a new mark');
    await undo(1, true);
    await quiet();
    assert.deepEqual(short().o, { [a]: 'review' }, 'nothing left to redo');
    await clearAll();
  });

  it('leaves typing in a text field alone', async () => {
    const { page } = w;
    const order = await firstInOrder();
    const a = name(w.paths[order[0]]);
    await tile(order[0]).click();
    await page.keyboard.press('p');
    await expectMarks({ o: { [a]: 'keep' }, s: {} }, 'a mark');
    const field = (await page.$('[data-testid=search-box] input')) ?? (await page.evaluateHandle(() => document.body.appendChild(Object.assign(document.createElement('input'), { id: 'probe-field' }))));
    await field.click();
    await page.keyboard.type('px4 ');
    await page.keyboard.press('Control+Z');
    await quiet();
    assert.deepEqual(short(), { o: { [a]: 'keep' }, s: {} }, 'neither marked nor undone from the field');
    assert.notEqual(await field.evaluate((el) => el.value), 'px4 ', 'the field undid its own typing');
    await field.evaluate((el) => el.id === 'probe-field' && el.remove());
    await clearAll();
  });

  it('turns the selected photo and turns it back on undo', async () => {
    const { page } = w;
    const order = await firstInOrder();
    await tile(order[0]).click();
    const turns = () => fromPage.filter((m) => m.cmd === 'set_rotation').map((m) => m.args);
    const before = turns().length;
    // Each key follows at once: a turn still on its way is undone, and turned from, as if
    // the back end had answered it already.
    await page.keyboard.press('Control+]');
    await waitFor(() => turns().length === before + 1, 'set_rotation');
    assert.deepEqual(turns().at(-1), { path: w.paths[order[0]], deg: 90 });
    await undo();
    await waitFor(() => turns().length === before + 2, 'the turn back');
    assert.deepEqual(turns().at(-1), { path: w.paths[order[0]], deg: 0 });
    await page.keyboard.press('Control+[');
    await waitFor(() => turns().length === before + 3, 'an anticlockwise turn');
    assert.deepEqual(turns().at(-1), { path: w.paths[order[0]], deg: 270 });
    await undo();
    await waitFor(() => turns().length === before + 4, 'the turn back');
    assert.equal(turns().at(-1).deg, 0);
  });
});

describe('marks in the files', () => {
  const exif = (files) => {
    const r = spawnSync('exiftool', ['-j', '-XMP-xmp:Rating', '-XMP-xmp:Label', ...files], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return Object.fromEntries(JSON.parse(r.stdout).map((x) => [name(x.SourceFile), { rating: x.Rating, label: x.Label }]));
  };

  it('writes the keys’ marks into the JPEGs’ XMP and puts the files back', async () => {
    const { page } = w;
    const order = await firstInOrder();
    const [a, b, c] = order.slice(0, 3).map((i) => w.paths[i]);
    await tile(order[0]).click();
    // A rating keeps the selection where it is; a mark moves it on.
    await page.keyboard.press('3');
    await page.keyboard.press('p');
    await page.keyboard.press('r');
    await page.keyboard.press('x');
    await expectMarks({ o: { [name(a)]: 'keep', [name(b)]: 'review', [name(c)]: 'reject' }, s: { [name(a)]: 3 } }, 'three marks');
    const { overrides, stars } = marks();
    const bytes = [a, b, c].map((f) => readFileSync(f));
    // What a run killed while it wrote marks left beside the photos goes at the next write there.
    const stale = join(dirname(a), `.${name(a)}.zltmp-${spawnSync('true').pid}-0123456789abcdef`);
    writeFileSync(stale, 'partial');
    // A photo-named file outside the project's folders is not touched.
    const outside = join(z.home, 'outside.jpg');
    copyFileSync(a, outside);
    const result = await call('write_marks', {
      items: [
        ...Object.entries(overrides).map(([path, state]) => ({ path, state, score: 0.5, stars: stars[path] ?? null })),
        { path: outside, state: 'keep', score: 0.5, stars: 5 },
      ],
      stars: true,
      labels: true,
    });
    assert.equal(result.embedded, 3);
    assert.deepEqual(result.failed, [{ path: outside, error: 'not in a scanned folder' }]);
    assert.ok(readFileSync(outside).equals(bytes[0]), 'the file outside is as it was');
    assert.ok(!existsSync(stale), 'the stale temporary is gone');
    // Nor does a record the page did not get from write_marks touch it.
    const forged = await call('undo_marks', { before: [{ ...result.undo[0], file: outside, path: outside }] });
    assert.deepEqual(forged, { restored: [], failed: [outside] });
    assert.ok(readFileSync(outside).equals(bytes[0]), 'the file outside is still as it was');
    assert.deepEqual(exif([a, b, c]), {
      [name(a)]: { rating: 3, label: 'Green' },
      [name(b)]: { rating: undefined, label: 'Yellow' },
      [name(c)]: { rating: -1, label: 'Red' },
    });
    const back = await call('undo_marks', { before: result.undo });
    assert.deepEqual(back.failed, []);
    assert.equal(back.restored.length, 3);
    assert.deepEqual(exif([a, b, c]), Object.fromEntries([a, b, c].map((f) => [name(f), { rating: undefined, label: undefined }])));
    [a, b, c].forEach((f, i) => assert.ok(readFileSync(f).equals(bytes[i]), `${name(f)} is byte for byte as before`));
    await clearAll();
  });
});

describe('the shortcut sheet in Chinese', () => {
  it('shows the keys and the marks in Chinese', async () => {
    const { page } = w;
    await page.evaluate(() => localStorage.setItem('zl.lang', 'zh-CN'));
    await reload({ learn: false });
    const order = await firstInOrder();
    await tile(order[0]).click();
    await page.keyboard.press('p');
    await page.keyboard.press('x');
    await page.keyboard.press('Shift+?');
    await page.waitForSelector('[data-testid=shortcut-help]');
    assert.match(await page.textContent('[data-testid=shortcut-help]'), /快捷键/);
    await shot(page, 'marks-zh-help');
    await page.mouse.click(5, 5);
    await page.waitForSelector('[data-testid=shortcut-help]', { state: 'detached' });
    await shot(page, 'marks-zh-wall');
    assert.deepEqual(w.errors, []);
  });
});

describe('undo after a move to the Trash', () => {
  const notice = () => w.page.locator('[data-testid=history-notice]');
  const said = () => notice().locator('[data-testid=history-text]').textContent();
  const trashUserRejects = async (count) => {
    const { page } = w;
    await page.click('[data-testid=organize-button]');
    await page.click('[data-testid=organize-trash]');
    await page.waitForSelector('[data-testid=trash-dialog]');
    await page.click('[data-testid=trash-go]');
    await page.waitForSelector('[data-testid=trash-result]');
    await page.click('[data-testid=organize-done]');
    await waitFor(async () => (await page.$$('[data-testid=photo-tile]')).length === count, 'the trashed photo off the wall');
  };

  for (const [lang, x] of [
    ['en', { trash: /^Undo does not bring back the photo moved to the Trash, and nothing else was undone\. To get it back, open the Trash, right-click it and choose Put Back\./, undone: (n) => `Undone out of view: ${n} → no mark`, redone: (n) => `Redone out of view: ${n} → Keep` }],
    ['zh-CN', { trash: /^撤销不会找回移到废纸篓的 1 张照片，其他内容也没有撤销。/, undone: (n) => `已撤销（不在视野内）：${n} → 无标记`, redone: (n) => `已重做（不在视野内）：${n} → 保留` }],
  ]) {
    it(`says that the move is not undone, loses no mark, and names what it changes out of view (${lang})`, async () => {
      const { page } = w;
      await page.evaluate((l) => localStorage.setItem('zl.lang', l), lang);
      await clearAll();
      const before = (await page.$$('[data-testid=photo-tile]')).length;
      const order = await firstInOrder();
      const [a, b] = order.slice(0, 2).map((i) => w.paths[i]);
      await tile(order[0]).click();
      await page.keyboard.press('p');
      await page.keyboard.press('x');
      await expectMarks({ o: { [name(a)]: 'keep', [name(b)]: 'reject' }, s: {} }, 'a keep and a reject');
      await trashUserRejects(before - 1);
      assert.ok(!existsSync(b), 'the reject is in the Trash');
      await expectMarks({ o: { [name(a)]: 'keep' }, s: {} }, 'the trashed photo’s mark gone with it');

      // The first undo tells how to get the photo back and undoes nothing else.
      await undo();
      await notice().waitFor();
      assert.match(await said(), x.trash);
      await shot(page, `undo-${lang === 'en' ? 'en' : 'zh'}-trash`);
      await quiet();
      assert.deepEqual(short(), { o: { [name(a)]: 'keep' }, s: {} }, 'the keep stays');
      assert.ok(!existsSync(b), 'the photo stays in the Trash');

      // The next one reaches the keep, out of sight behind the viewer of another photo, and names it.
      await page.locator(`[id="t-${w.paths[order[3]]}"]`).click();
      await page.keyboard.press(' ');
      await page.waitForSelector('[data-testid=viewer]');
      await undo();
      await expectMarks({ o: {}, s: {} }, 'the keep undone');
      await waitFor(async () => (await said()) === x.undone(name(a)), 'the undone photo named');
      await shot(page, `undo-${lang === 'en' ? 'en' : 'zh'}-named`);
      await undo(1, true);
      await expectMarks({ o: { [name(a)]: 'keep' }, s: {} }, 'the keep redone');
      await waitFor(async () => (await said()) === x.redone(name(a)), 'the redone photo named');
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=viewer]', { state: 'detached' });
      // With the photo in sight an undo says nothing.
      await notice().locator('button').click();
      await page.locator(`[id="t-${a}"]`).scrollIntoViewIfNeeded();
      await undo();
      await expectMarks({ o: {}, s: {} }, 'the keep undone in sight');
      await settled(page);
      assert.equal(await notice().count(), 0);
      assert.deepEqual(w.errors, []);
    });
  }
});
