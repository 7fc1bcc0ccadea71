// Scene texts in Chromium against the real zephlin with the captions pack installed (generated
// stand-ins, tools/models/gen_scene_models.py): the back end captions every scene the
// vocabulary leaves unnamed, the filter panel and the scene gallery show the sentences, the
// progress ends, and a search puts the photos whose scene text names the query first, in
// English and in Chinese (through the translator).
//
// The caption model says "A lighthouse above the harbour" of a picture with a white top and
// "A boat in the harbour" of the others; the text search model points every query at the
// photos with an evenly bright top (only the large photo here).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, waitFor } from './harness.mjs';
import { installSearchModels, writeLargeJpeg } from './media.mjs';
import { sceneFolder } from './models.mjs';
import { startPackServer } from './peers.mjs';
import { dataDir, shot } from './seeded.mjs';
import { makeShoot, openAnalysedProject, startWorkspaceZephlin } from './workspace.mjs';

const COUNT = 20;
const TEXTS = {
  en: { bright: 'A lighthouse above the harbour', dark: 'A boat in the harbour' },
  'zh-CN': { bright: '港口上的灯塔', dark: '港口里的船' },
};

let browser;
let z;
let folder;
let big;
let w;

function sceneModels(out) {
  const scenes = sceneFolder();
  for (const name of readdirSync(scenes)) copyFileSync(join(scenes, name), join(out, name));
}

before(async () => {
  browser = await launchBrowser();
  z = await startWorkspaceZephlin();
  const models = join(dataDir(z.home), 'models');
  installSearchModels(models);
  sceneModels(models);
  folder = join(z.home, 'shoots', `Harbour-${COUNT}`);
  makeShoot(folder, COUNT);
  big = join(folder, 'IMG_0007.jpg');
  writeLargeJpeg(big, 1600, 1200);
  w = await openAnalysedProject(browser, { photos: COUNT, home: z });
});

after(async () => {
  await w?.close();
  await browser?.close();
  await z?.stop();
});

const tiles = (page) => page.$$eval('[data-testid=photo-tile]', (ts) => ts.map((t) => t.id.slice(2)));

// The latest request with captions and the caption of each of its scenes, once all are out.
// The page may ask again (the photos or the pack's state changed): a later request sends
// the same texts again, from the sentence store.
async function captioned(sinceSent, sinceHeard) {
  const request = await waitFor(() => w.sent.slice(sinceSent).filter((m) => m.cmd === 'scene_text' && m.args.caption).at(-1), 'a request with captions');
  const progress = () => w.received.slice(sinceHeard).filter((m) => m.event === 'scene-text-progress');
  await waitFor(() => progress().some((m) => m.payload.total > 0 && m.payload.done === m.payload.total), 'every scene captioned');
  assert.equal(progress()[0].payload.done, 0, 'the progress starts at nothing');
  const texts = new Map();
  for (const m of w.received.slice(sinceHeard)) if (m.event === 'scene-text') texts.set(m.payload.id, m.payload.text);
  // The vocabulary names none of these scenes: each one is captioned.
  assert.deepEqual(new Set(texts.keys()), new Set(request.args.scenes.map((x) => x.id)));
  return { request, texts: [...texts.values()] };
}

// The photos of the scene whose gallery card says `text`, through the scene filter.
async function sceneOf(page, text) {
  await page.click('[data-testid=fp-all-scenes]');
  await page.locator('[data-testid=sg-card]', { hasText: text }).first().click();
  await page.locator('[data-testid=scene-gallery]').waitFor({ state: 'detached' });
  const paths = await waitFor(async () => {
    const t = await tiles(page);
    return t.length < COUNT && t;
  }, 'the scene filter');
  await page.click('[data-testid=fp-scenes] .fp-clear');
  await waitFor(async () => (await tiles(page)).length === COUNT, 'every photo back');
  return paths;
}

// Searches and answers the photos shown and the search's own hits, in their orders.
async function search(page, query) {
  const [since, heard] = [w.sent.length, w.received.length];
  await page.keyboard.press('Control+f');
  await page.fill('[data-testid=search-field]', query);
  const call = await waitFor(() => w.sent.slice(since).find((m) => m.cmd === 'search_photos' && m.args.query === query), 'the search');
  // Call ids start again after a reload: the answer is the first one heard since.
  const answer = await waitFor(() => w.received.slice(heard).find((m) => m.id === call.id), 'its answer');
  const hits = answer.ok.map((h) => h.path);
  await page.waitForSelector('[data-testid=search-count]');
  return { hits };
}

describe('scene texts with captions', () => {
  for (const lang of ['en', 'zh-CN']) {
    it(`captions the scenes, shows them and merges them into a search (${lang})`, async () => {
      const { page } = w;
      const [sinceSent, sinceHeard] = lang === 'en' ? [0, 0] : [w.sent.length, w.received.length];
      if (lang !== 'en') {
        await page.evaluate((l) => localStorage.setItem('zl.lang', l), lang);
        await page.reload();
        await page.waitForSelector('[data-testid=open-project][data-phase=done]');
      }
      const { request, texts } = await captioned(sinceSent, sinceHeard);
      assert.equal(request.args.zh, lang !== 'en');
      const { bright, dark } = TEXTS[lang];
      // Only the large photo has the white top: its scene alone is the lighthouse.
      assert.deepEqual(new Set(texts), new Set([bright, dark]));
      assert.equal(texts.filter((t) => t === bright).length, 1);

      // The filter panel's covers carry the texts; the gallery holds every scene.
      await waitFor(async () => (await page.$$eval('[data-testid=fp-scene] .fp-scene-text', (s) => s.map((x) => x.textContent))).every((t) => t === bright || t === dark), 'the covers labelled');
      await page.click('[data-testid=fp-all-scenes]');
      const gallery = page.locator('[data-testid=scene-gallery]');
      await gallery.waitFor();
      await page.locator('[data-testid=sg-describing]').waitFor({ state: 'detached' });
      // The last captions are applied a moment after they arrive.
      const cards = await waitFor(async () => {
        const t = await gallery.locator('[data-testid=sg-card] .sg-text').allTextContents();
        return t.every((x) => x) && t;
      }, 'every card labelled');
      assert.equal(cards.length, request.args.scenes.length);
      assert.deepEqual(cards.filter((t) => t === bright).length, 1);
      assert.ok(cards.every((t) => t === bright || t === dark), cards.join(' | '));
      // The gallery scrolls in place of the photos; the panel beside it stays where it was.
      const panelAt = async () => (await page.locator('[data-testid=filter-panel]').boundingBox()).y;
      const at = await panelAt();
      await gallery.locator('[data-testid=sg-card]', { hasText: bright }).scrollIntoViewIfNeeded();
      assert.ok(await gallery.evaluate((g) => g.scrollTop > 0), 'the gallery scrolled');
      assert.equal(await panelAt(), at);
      await shot(page, `scenes-${lang === 'en' ? 'en' : 'zh'}-gallery`);
      await page.locator('[data-testid=scene-gallery] header button').last().click();
      await gallery.waitFor({ state: 'detached' });

      const lighthouse = await sceneOf(page, bright);
      assert.ok(lighthouse.includes(big), 'the large photo is in the lighthouse scene');
      const inLight = new Set(lighthouse);

      // A word of the boat scenes: those come first though the search points elsewhere.
      const boat = lang === 'en' ? 'boat' : '船';
      const { hits } = await search(page, boat);
      assert.ok(hits.includes(big), 'the search itself finds the large photo');
      // Hits in boat scenes first (hit order), then the other boat photos, then the other hits.
      const hitBoats = hits.filter((p) => !inLight.has(p));
      const hitLights = hits.filter((p) => inLight.has(p));
      const boats = new Set(w.paths.filter((p) => !inLight.has(p) && !hits.includes(p)));
      const parts = (list) => [list.slice(0, hitBoats.length), new Set(list.slice(hitBoats.length, COUNT - hitLights.length)), list.slice(COUNT - hitLights.length)];
      const expected = [hitBoats, boats, hitLights];
      const merged = await waitFor(async () => {
        const list = await tiles(page);
        try {
          assert.deepEqual(parts(list), expected);
          return list;
        } catch {
          return null;
        }
      }, 'the scene matches merged in').catch(async () => tiles(page));
      assert.deepEqual(parts(merged), expected);
      await shot(page, `scenes-${lang === 'en' ? 'en' : 'zh'}-search`);
      await page.keyboard.press('Escape');
      await waitFor(async () => (await tiles(page)).length === COUNT, 'every photo back');
      assert.deepEqual(w.errors, []);
    });
  }

  it('keeps the English sentences in the data folder', () => {
    const stored = JSON.parse(readFileSync(join(dataDir(z.home), 'scene-sentences.json'), 'utf8'));
    const sentences = Object.values(stored);
    assert.ok(sentences.length > 1);
    assert.deepEqual(new Set(sentences), new Set(['A lighthouse above the harbour', 'A boat in the harbour']));
  });
});

describe('describing scenes on request', () => {
  it("downloads the captions pack from the gallery's button, shows the progress and captions the scenes (zh-CN)", async () => {
    const packs = mkdtempSync(join(tmpdir(), 'zl-e2e-scenepack-'));
    sceneModels(packs);
    const server = await startPackServer(packs);
    const own = await startWorkspaceZephlin({ ZL_MODEL_CATALOGUE: server.catalogue(packs) });
    const v = await openAnalysedProject(browser, { photos: COUNT, home: own, locale: 'zh-CN' });
    try {
      const { page } = v;
      // The page's socket through the test: the messages from the last caption's progress on
      // (that progress and the command's answer end the line) wait until the line was seen.
      const calls = [];
      const held = { on: true, queue: null };
      await page.routeWebSocket(/\/ws$/, (ws) => {
        const backEnd = ws.connectToServer();
        ws.onMessage((m) => {
          calls.push(JSON.parse(String(m)));
          backEnd.send(m);
        });
        backEnd.onMessage((m) => {
          const msg = JSON.parse(String(m));
          const last = msg.event === 'scene-text-progress' && msg.payload.total > 0 && msg.payload.done === msg.payload.total;
          if (held.on && (held.queue || last)) (held.queue ??= []).push(m);
          else ws.send(m);
        });
        held.release = () => {
          held.on = false;
          for (const m of held.queue ?? []) ws.send(m);
        };
      });
      await page.evaluate(() => localStorage.setItem('zl.lang', 'zh-CN'));
      await page.reload();
      await page.waitForSelector('[data-testid=open-project][data-phase=done]');
      await page.click('[data-testid=fp-all-scenes]');
      const gallery = page.locator('[data-testid=scene-gallery]');
      const describe = gallery.locator('header button', { hasText: '描述其余场景' });
      await describe.waitFor();
      assert.ok((await gallery.locator('[data-testid=sg-card] .sg-text').allTextContents()).every((t) => t === ''), 'no scene has a text yet');
      assert.equal(calls.filter((m) => m.cmd === 'scene_text').at(-1).args.caption, false);

      await describe.click();
      const prompt = page.locator('[data-testid=model-prompt]');
      await prompt.waitFor();
      assert.equal(await prompt.locator('h2').textContent(), '下载场景描述模型？');
      await prompt.locator('button.primary').click();
      await prompt.waitFor({ state: 'detached' });
      const line = page.locator('[data-testid=sg-describing]');
      await waitFor(() => held.queue, 'the last caption');
      const scenes = calls.filter((m) => m.cmd === 'scene_text' && m.args.caption).at(-1).args.scenes.length;
      await waitFor(async () => /^正在描述场景 \d+\/(\d+)$/.exec((await line.textContent()) ?? '')?.[1] === String(scenes), 'the progress line');
      await shot(page, 'scenes-zh-describing');
      held.release();
      await line.waitFor({ state: 'detached' });
      const cards = await waitFor(async () => {
        const t = await gallery.locator('[data-testid=sg-card] .sg-text').allTextContents();
        return t.every((x) => x === TEXTS['zh-CN'].dark) && t;
      }, 'every scene captioned', 120_000);
      assert.equal(cards.length, scenes);
      assert.equal(await describe.count(), 0, 'nothing left to describe');
      assert.deepEqual(new Set(server.state.asked), new Set(readdirSync(packs).filter((n) => n !== 'catalogue.json').map((n) => `/${n}`)));
      assert.deepEqual(v.errors, []);
    } finally {
      await v.close();
      await own.stop();
      await server.close();
      rmSync(packs, { recursive: true, force: true });
    }
  });
});
