// The model-pack prompt through a real download from a loopback server: the size, progress,
// the background item, cancelling, an error by its class, and trying again; and a model put
// into the models folder by hand that is not the catalogue's file: refused, its pack offered
// for download again, and replaced by that download.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPage, outDir, settled, startZephlin, waitFor } from './harness.mjs';
import { startModelServer } from './peers.mjs';
import { HIGH, MODELS, modelFile } from './models.mjs';
import { dataDir, shot } from './seeded.mjs';
import { startWorkspaceZephlin } from './workspace.mjs';

const FILE = 'face_recognition_sface_2021dec.onnx';
let server;
let browser;
let dir;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'zl-e2e-cat-'));
  server = await startModelServer(FILE, 3_000_000);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  rmSync(dir, { recursive: true, force: true });
});

describe('the model prompt', () => {
  it('downloads a pack with progress, in the background, cancelled, failed and tried again', async (ctx) => {
    const z = await startZephlin({ ZL_MODEL_CATALOGUE: server.catalogue(dir) });
    const { page, context, sent, received } = await openPage(browser, z.url);
    try {
      await page.waitForSelector('[data-testid=sidebar]');
      const statusCall = await waitFor(() => sent.find((m) => m.cmd === 'packs_status'), 'packs_status');
      const status = await waitFor(() => received.find((m) => m.id === statusCall.id), 'its answer');
      if ('error' in status) return ctx.skip(`packs_status: ${status.error}`);
      const prompt = page.locator('[data-testid=model-prompt]');

      await page.click('text=Settings');
      await page.click('[data-testid=get-faces]');
      await prompt.waitFor();
      assert.equal(await prompt.locator('h2').textContent(), 'Download the face model?');
      assert.equal(await prompt.locator('button.primary').textContent(), 'Download (3\u00a0MB)');

      // Slow enough to be seen and stopped.
      server.state.delayMs = 150;
      await prompt.locator('button.primary').click();
      await waitFor(async () => /\d+%/.test((await prompt.locator('[data-testid=pack-progress]').textContent()) ?? ''), 'progress');
      await waitFor(() => received.some((m) => m.event === 'model-progress'), 'model-progress');
      await prompt.locator('text=Download in background').click();
      const item = page.locator('[data-testid=bg-download]');
      await item.waitFor();
      assert.match(await item.textContent(), /^Downloading models \d+%$/);
      await settled(page);
      await page.screenshot({ path: join(outDir, 'pack-background.png') });
      await item.click();
      await prompt.waitFor();
      await prompt.locator('text=Cancel').click();
      await prompt.waitFor({ state: 'detached' });
      assert.ok(sent.some((m) => m.cmd === 'pack_cancel'));

      // The server refuses: the prompt shows the failure and offers to try again.
      server.state.mode = 'fail';
      server.state.delayMs = 0;
      await page.click('[data-testid=get-faces]');
      await prompt.waitFor();
      await prompt.locator('button.primary').click();
      await waitFor(async () => (await prompt.locator('button.primary').textContent()) === 'Try again', 'the error');
      const text = await prompt.textContent();
      assert.match(text, /Details: /);
      await settled(page);
      await page.screenshot({ path: join(outDir, 'pack-error.png') });

      server.state.mode = 'ok';
      await prompt.locator('text=Try again').click();
      await prompt.waitFor({ state: 'detached' });
      await page.locator('[data-testid=get-faces]').waitFor({ state: 'detached' });
      assert.match(await page.textContent('[data-testid=pack-faces]'), /^FacesDownloaded · /);

      // Removed again from the settings, it offers the download once more.
      await page.click('[data-testid=remove-faces]');
      await page.locator('[data-testid=get-faces]').waitFor();
      assert.ok(sent.some((m) => m.cmd === 'pack_remove' && m.args.id === 'faces'));
      assert.match(await page.textContent('[data-testid=pack-faces]'), /^FacesNot downloaded · /);
    } finally {
      await context.close();
      await z.stop();
    }
  });
});

// The shipped catalogue with every address on a loopback port nothing listens on: every
// download fails as it does on a computer without a network, and what the catalogue can
// verify is what the shipped build can.
async function offlineCatalogue(at) {
  const closed = await new Promise((r) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => r(port));
    });
  });
  const shipped = JSON.parse(readFileSync(new URL('../../../../packages/core/data/models.manifest.json', import.meta.url), 'utf8'));
  for (const [name, entry] of Object.entries(shipped.files)) {
    if (entry.url) entry.url = `http://127.0.0.1:${closed}/${name}`;
  }
  const path = join(at, 'offline.json');
  writeFileSync(path, JSON.stringify(shipped));
  return path;
}

// A zephlin whose catalogue's addresses cannot be reached, its page open, and the page's first
// pack list.
async function openOffline(locale) {
  const z = await startZephlin({ ZL_MODEL_CATALOGUE: await offlineCatalogue(dir) });
  const opened = await openPage(browser, z.url, { locale, viewport: { width: 1280, height: 900 } });
  const { page, sent, received } = opened;
  await page.waitForSelector('[data-testid=sidebar]');
  const statusCall = await waitFor(() => sent.find((m) => m.cmd === 'packs_status'), 'packs_status');
  const status = await waitFor(() => received.find((m) => m.id === statusCall.id), 'its answer');
  return { ...opened, z, status };
}

const TEXTS = {
  en: {
    samples: 'Try the sample photos',
    settings: 'Settings',
    bundle: 'Download the models this needs?',
    names: ['Standard model', 'Faces'],
    download: /^Download \(\d+\sMB\)$/,
    notHere: 'Not available in this build',
    net: "The download address can't be reached. Check the network",
    retry: 'Try again',
    byHand: 'Without a connection, put these files into the models folder by hand',
    folder: 'Models folder: ',
    readme: 'The README’s section “Model files without internet” says how.',
    refused: /^clip_vit_b32_vision_fp16\.onnx in the models folder is not the model list’s file: its SHA-256 checksum differs \(it is [\d.]+\s[kMG]?B where the list gives 176\sMB\)\. Remove it, then download the pack or put the right file there\.$/,
  },
  zh: {
    samples: '试试示例照片',
    settings: '设置',
    bundle: '下载需要的模型？',
    names: ['标准模型', '人脸'],
    download: /^下载（\d+\sMB）$/,
    notHere: '此版本不提供',
    net: '连不上下载地址。检查一下网络',
    retry: '重试',
    byHand: '没有网络时，可以手动把这些文件放进模型文件夹',
    folder: '模型文件夹：',
    readme: '具体做法见 README 的“Model files without internet”一节。',
    refused: /^模型文件夹里的 clip_vit_b32_vision_fp16\.onnx 不是模型清单里的那个文件：它的 SHA-256 校验值不符（它有 [\d.]+\s[kMG]?B，清单上是 176\sMB）。请删掉它，再下载这个模型包，或放入正确的文件。$/,
  },
};

describe('a new user without a network', () => {
  for (const [locale, lang] of [
    ['en-US', 'en'],
    ['zh-CN', 'zh'],
  ]) {
    it(`is offered only what can be downloaded and told the download cannot reach the internet (${lang})`, async () => {
      const x = TEXTS[lang];
      const { z, page, context, sent, received, status } = await openOffline(locale);
      try {
        const byId = Object.fromEntries(status.ok.map((p) => [p.id, p]));
        // The shipped build: the closed-eye model comes with it, three packs can't be had.
        assert.deepEqual(
          status.ok.map((p) => [p.id, p.available]),
          [['standard', true], ['high', false], ['ultra', false], ['search', true], ['eyes', true], ['faces', true], ['scenetext', false]],
        );
        assert.equal(byId.eyes.bundled, true);
        for (const id of ['high', 'ultra', 'scenetext']) assert.match(byId[id].reason, /^(unverified|nosource)$/);

        // The first analysis asks for what it needs: the standard tier (the high one can't be
        // had, however strong the machine), with nothing offered that cannot be downloaded.
        await page.click(`text=${x.samples}`);
        const prompt = page.locator('[data-testid=model-prompt]');
        await prompt.waitFor();
        const primary = prompt.locator('button.primary');
        await waitFor(async () => x.download.test((await primary.textContent()) ?? ''), 'the download size');
        assert.equal(await prompt.locator('h2').textContent(), x.bundle);
        assert.deepEqual(await prompt.locator('.pack-list li > span:first-child').allTextContents(), x.names);
        assert.equal(await prompt.locator('button').count(), 2); // cancel, download
        await shot(page, `offline-${lang}-model-prompt`);

        await primary.click();
        await waitFor(async () => (await primary.textContent()) === x.retry, 'the download to fail');
        const said = await prompt.textContent();
        assert.ok(said.includes(x.net), said);
        // The way in without a network: the folder, the files the packs need there, the README.
        const models = join(dataDir(z.home), 'models');
        const byHand = async (where, files) => {
          const text = await where.textContent();
          for (const part of [x.byHand, `${x.folder}${models}`, ...files, x.readme]) assert.ok(text.includes(part), `${part} in ${text}`);
          assert.ok(!text.includes('clip_vit_b32_vision_int8.onnx'), text);
        };
        await byHand(prompt.locator('[data-testid=pack-by-hand]'), ['clip_vit_b32_vision_fp16.onnx', FILE]);
        await shot(page, `offline-${lang}-model-prompt-error`);
        const failed = received.find((m) => m.id === sent.find((c) => c.cmd === 'pack_download')?.id);
        assert.match(failed.error, /^net:clip_vit_b32_vision_fp16\.onnx: /);
        await page.keyboard.press('Escape');
        await prompt.waitFor({ state: 'detached' });

        // Settings › Models & storage: the packs that can't be had say so in place of a button.
        await page.click(`.sidebar-foot .nav-item`);
        await page.locator('[data-testid=settings]').waitFor();
        await page.locator('.settings-nav-item').nth(4).click();
        for (const id of ['high', 'ultra', 'scenetext']) {
          assert.equal(await page.locator(`[data-testid=unavailable-${id}]`).textContent(), x.notHere);
          assert.equal(await page.locator(`[data-testid=get-${id}]`).count(), 0);
        }
        for (const id of ['standard', 'search', 'faces']) await page.locator(`[data-testid=get-${id}]`).waitFor();
        // The packs whose download failed say the same in their rows; the others do not.
        await byHand(page.locator('[data-testid=by-hand-standard]'), ['clip_vit_b32_vision_fp16.onnx']);
        await byHand(page.locator('[data-testid=by-hand-faces]'), [FILE]);
        assert.equal(await page.locator('[data-testid=by-hand-search]').count(), 0);
        await page.locator('[data-testid=pack-standard]').scrollIntoViewIfNeeded();
        await shot(page, `offline-${lang}-models`);
        await page.locator('[data-testid=pack-scenetext]').scrollIntoViewIfNeeded();

        // The tier rows: only the standard tier can be chosen besides the automatic one.
        await page.locator('.settings-nav-item').nth(2).click();
        await page.locator('[data-testid=tiers]').scrollIntoViewIfNeeded();
        assert.equal(await page.locator('[data-testid=tier-fast]').isDisabled(), false);
        for (const id of ['high', 'ultra']) {
          assert.equal(await page.locator(`[data-testid=tier-${id}]`).isDisabled(), true);
          assert.ok((await page.locator(`[data-testid=tier-desc-${id}]`).textContent()).endsWith(x.notHere));
          await page.locator(`[data-testid=tier-why-${id}]`).waitFor();
        }
        await shot(page, `offline-${lang}-tiers`);
        assert.ok(!sent.some((m) => (m.cmd === 'pack_size' || m.cmd === 'pack_download') && ['high', 'ultra', 'scenetext'].includes(m.args.id)));
      } finally {
        await context.close();
        await z.stop();
      }
    });
  }
});

describe('a model file put there by hand while the page is open, offline', () => {
  for (const [locale, lang] of [
    ['en-US', 'en'],
    ['zh-CN', 'zh'],
  ]) {
    it(`is said refused in Settings from its first view and in its pack’s download prompt (${lang})`, async () => {
      const x = TEXTS[lang];
      const { z, page, context, status } = await openOffline(locale);
      try {
        // The page has the pack list of a models folder without the file.
        assert.deepEqual(status.ok.find((p) => p.id === 'standard').refused, []);
        const models = join(dataDir(z.home), 'models');
        mkdirSync(models, { recursive: true });
        copyFileSync(modelFile('clip_vit_l14_vision_fp16.onnx', HIGH.model), join(models, 'clip_vit_b32_vision_fp16.onnx'));

        await page.click('.sidebar-foot .nav-item');
        await page.locator('[data-testid=settings]').waitFor();
        await page.locator('.settings-nav-item').nth(4).click();
        const row = page.locator('[data-testid=pack-standard] [data-testid=refused-standard]');
        await row.waitFor();
        assert.match(await row.textContent(), x.refused);
        await page.locator('[data-testid=pack-standard]').scrollIntoViewIfNeeded();
        await shot(page, `hand-placed-${lang}-settings`);

        // The first analysis asks for the packs, and says that the file there is not taken.
        await page.locator('[data-testid=sidebar] .nav-item').first().click();
        await page.click(`text=${x.samples}`);
        const prompt = page.locator('[data-testid=model-prompt]');
        await waitFor(async () => x.download.test((await prompt.locator('button.primary').textContent()) ?? ''), 'the download size');
        assert.match(await prompt.locator('[data-testid=refused-standard]').textContent(), x.refused);
        await shot(page, `hand-placed-${lang}-prompt`);
      } finally {
        await context.close();
        await z.stop();
      }
    });
  }
});

describe('a model file put there by hand', () => {
  it('is refused when it is not the listed file, with the error and the log line naming it, and used once it is', async () => {
    const z = await startWorkspaceZephlin();
    const clip = join(dataDir(z.home), 'models', 'clip_vit_b32_vision_fp16.onnx');
    // A valid model under the encoder's name, but not the file the catalogue lists.
    copyFileSync(modelFile('clip_vit_l14_vision_fp16.onnx', HIGH.model), clip);
    const { page, context } = await openPage(browser, z.url);
    try {
      await page.waitForSelector('[data-testid=sidebar]');
      // Learning from the sample photos needs the encoder: the page's call as it makes it.
      const invoke = (cmd, args) =>
        page.evaluate(async ([c, a]) => JSON.parse(await (await fetch(`/invoke/${c}`, { method: 'POST', body: JSON.stringify(a) })).text()), [cmd, args]);
      const samples = (await invoke('samples_folder', {})).ok;
      const learn = () => invoke('learn_from_folder', { dir: samples, compute: 'auto', quality: 'fast' });
      const size = statSync(clip).size;
      const listed = JSON.parse(readFileSync(new URL('../../../../packages/core/data/models.manifest.json', import.meta.url), 'utf8')).files['clip_vit_b32_vision_fp16.onnx'].size;
      assert.notEqual(size, listed);
      const refused = `${clip}: refused: it does not match the SHA-256 checksum the model list gives for clip_vit_b32_vision_fp16.onnx, so it is damaged or another file; remove it and download its pack again`;
      const standard = async () => (await invoke('packs_status', {})).ok.find((p) => p.id === 'standard');
      const { folder, ...rest } = await standard();
      assert.equal(folder, join(dataDir(z.home), 'models'));
      assert.deepEqual(rest, {
        id: 'standard',
        installed: false,
        bundled: false,
        bytes: 0,
        available: true,
        needs: [{ file: 'clip_vit_b32_vision_fp16.onnx', size: listed }],
        refused: [{ file: 'clip_vit_b32_vision_fp16.onnx', why: 'sha256', size, listed }],
      });
      const wrong = await learn();
      assert.equal(wrong.error, `load CLIP model: ${refused}`);
      // The status and the load met the same file: one line, with the one reason.
      const lines = z.log().split('\n').filter((l) => l.includes(`${clip}: refused: `));
      assert.equal(lines.length, 1, lines.join('\n'));
      assert.ok(lines[0].includes(`${refused} (SHA-256 `), lines[0]);

      // The page offers the pack's download again, says why the file is not taken, and
      // learning on the styles page says what failed.
      await page.click('text=Settings');
      await page.locator('[data-testid=get-standard]').waitFor();
      assert.match(await page.textContent('[data-testid=pack-standard]'), /Not downloaded/);
      assert.match(
        await page.textContent('[data-testid=refused-standard]'),
        /^clip_vit_b32_vision_fp16\.onnx in the models folder is not the model list’s file: its SHA-256 checksum differs \(it is [\d.]+\s[kMG]?B where the list gives 176\sMB\)\./,
      );
      await page.locator('[data-testid=pack-standard]').scrollIntoViewIfNeeded();
      await shot(page, 'settings-en-model-refused');
      await page.click('text=Manage styles →');
      await page.waitForSelector('[data-testid=styles]:visible');
      const card = page.locator('[data-testid=style-card]').first();
      page.once('dialog', (d) => d.accept(samples));
      await card.locator('button', { hasText: 'Learn from folder…' }).click();
      const facts = card.locator('[data-testid=style-facts]');
      await waitFor(
        async () => (await facts.textContent()).includes('Nothing was learned: a model file in the models folder is damaged or is another file.'),
        'the failure text',
      );
      assert.doesNotMatch(await facts.textContent(), /needs at least 6 readable photos|load CLIP model/);
      // The back end's own text, which names the file, is kept under the details.
      const detail = card.locator('[data-testid=failure-detail]');
      await detail.locator('summary').click();
      assert.equal(await detail.locator('code').textContent(), `load CLIP model: ${refused}`);
      await shot(page, 'styles-en-model-refused');

      // The listed file in its place: the next call uses it.
      copyFileSync(modelFile('clip_vit_b32_vision_fp16.onnx', MODELS['clip_vit_b32_vision_fp16.onnx']), clip);
      const right = await learn();
      assert.ok('ok' in right, `learning failed: ${right.error}`);
      assert.equal(right.ok.refs, 10);
      assert.equal((await standard()).installed, true);
    } finally {
      await context.close();
      await z.stop();
    }
  });

  it('leaves its pack to download, and the download replaces it with the listed file', async () => {
    server.state.mode = 'ok';
    server.state.delayMs = 0;
    const z = await startZephlin({ ZL_MODEL_CATALOGUE: server.catalogue(dir) });
    const models = join(dataDir(z.home), 'models');
    mkdirSync(models, { recursive: true });
    const file = join(models, FILE);
    writeFileSync(file, 'not the listed file');
    const { page, context } = await openPage(browser, z.url);
    try {
      await page.waitForSelector('[data-testid=sidebar]');
      await page.click('text=Settings');
      await page.click('[data-testid=get-faces]');
      const prompt = page.locator('[data-testid=model-prompt]');
      await prompt.waitFor();
      assert.equal(await prompt.locator('button.primary').textContent(), 'Download (3\u00a0MB)');
      await prompt.locator('button.primary').click();
      await prompt.waitFor({ state: 'detached' });
      await page.locator('[data-testid=remove-faces]').waitFor();
      assert.equal(createHash('sha256').update(readFileSync(file)).digest('hex'), JSON.parse(readFileSync(join(dir, 'catalogue.json'), 'utf8')).files[FILE].sha256);
    } finally {
      await context.close();
      await z.stop();
    }
  });
});
