// The styles page in Chromium against the real zephlin --loopback: create, rename, make
// default, delete with the projects that use the style, search, and learning from a folder.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, waitFor } from './harness.mjs';
import { HIGH, modelFile } from './models.mjs';
import { dataDir, fresh as freshSeeded, project as seeded, shot } from './seeded.mjs';
import { mountFailingShare } from './stalled.mjs';
import { installModels } from './workspace.mjs';

let browser;
before(async () => (browser = await launchBrowser()));
after(async () => browser?.close());

const fresh = ({ projects = [], ...options } = {}) => freshSeeded(browser, { ...options, file: { projects, activeId: null } });
const project = (id, name, style) => seeded(id, name, { count: 3, ...(style ? { style } : {}) });

async function openStylesFromHome(page) {
  await page.click('[aria-label="Learn more"]');
  await page.click('role=menuitem[name=Styles]');
  await page.waitForSelector('[data-testid=styles]:visible');
}

async function newStyle(page, name, learn = false) {
  await page.click('text=+ New style');
  await page.fill('[data-testid=new-style] input[type=text], [data-testid=new-style] input:not([type])', name);
  if (!learn) await page.click('[data-testid=new-style] [role=switch]');
  await page.click(`[data-testid=new-style] button.primary`);
}

const names = (page) => page.locator('[data-testid=style-card] .card-name').allTextContents();

describe('styles page', () => {
  it('creates, renames, makes default, searches and deletes styles', async () => {
    const t = await fresh({ projects: [project('pa', 'Wedding'), project('pb', 'Harbour walk')] });
    try {
      await openStylesFromHome(t.page);
      assert.equal(await t.page.textContent('[data-testid=styles] button.link'), '‹ Projects');
      assert.deepEqual(await names(t.page), ['Default style']);
      await newStyle(t.page, 'Street');
      await waitFor(async () => (await names(t.page)).length === 2, 'the new style');
      await newStyle(t.page, 'Alpine');
      await waitFor(async () => (await names(t.page)).length === 3, 'the second style');
      assert.deepEqual(await names(t.page), ['Default style', 'Alpine', 'Street']);
      assert.match(await t.page.textContent('[data-testid=styles] h1'), /3 styles/);
      const street = t.page.locator('[data-testid=style-card]', { hasText: 'Street' });
      assert.match(await street.locator('[data-testid=style-facts]').textContent(), /^Nothing learned yet · Created /);

      await street.locator('.card-name').click();
      await t.page.fill('.inline-name', ' Streets ');
      await t.page.keyboard.press('Enter');
      await waitFor(async () => (await names(t.page)).includes('Streets'), 'the renamed style');

      // The default style's projects follow the new default.
      await street.locator('[aria-label="More actions"]').click();
      await t.page.click('role=menuitem[name="Make default"]');
      await waitFor(async () => (await names(t.page))[0] === 'Streets', 'Streets first');
      assert.match(await t.page.locator('[data-testid=style-card]').first().textContent(), /Default/);
      assert.match(await t.page.locator('[data-testid=style-card]').first().textContent(), /Used by 2 projects/);
      await shot(t.page, 'styles-en');

      await t.page.fill('input[type=search]', 'harbour');
      assert.deepEqual(await names(t.page), ['Streets']);
      await t.page.fill('input[type=search]', 'zzz');
      assert.equal(await t.page.textContent('.styles-page h2'), 'No style named “zzz”');
      await t.page.fill('input[type=search]', '');

      const def = t.page.locator('[data-testid=style-card]', { hasText: 'Default style' });
      await def.locator('[aria-label="More actions"]').click();
      await t.page.click('role=menuitem[name=Delete]');
      assert.match(await t.page.textContent('[data-testid=confirm-delete]'), /Delete “Default style”\?/);
      await t.page.click('[data-testid=confirm-delete] >> text=Delete permanently');
      await waitFor(async () => (await names(t.page)).length === 2, 'the deleted style gone');
      assert.deepEqual(await names(t.page), ['Streets', 'Alpine']);
      assert.ok(t.sent.some((m) => m.cmd === 'style_delete' && m.args.id === 'default'));
      assert.deepEqual(t.errors, []);
    } finally {
      await t.close();
    }
  });

  it('learns a style from a folder with the scoring models, showing its progress', async () => {
    const t = await fresh({ projects: [project('pa', 'Wedding')], prepare: installModels });
    try {
      const samples = await t.page.evaluate(async () => JSON.parse(await (await fetch('/invoke/samples_folder', { method: 'POST', body: '{}' })).text()).ok);
      await openStylesFromHome(t.page);
      // Every text the learning button shows, however briefly.
      await t.page.evaluate(() => {
        window.__shown = [];
        new MutationObserver(() => {
          for (const b of document.querySelectorAll('[data-testid=style-card] button')) window.__shown.push(b.textContent);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      let question;
      t.page.once('dialog', (d) => ((question = d.message()), d.accept(samples)));
      await newStyle(t.page, 'Harbour', true);
      const card = t.page.locator('[data-testid=style-card]', { hasText: 'Harbour' });
      const sent = await waitFor(() => t.sent.find((m) => m.cmd === 'learn_from_folder'), 'learn_from_folder');
      assert.equal(sent.args.dir, samples);
      assert.equal(question, 'Which folder of photos should Zephlin learn from?');
      assert.match(sent.args.style, /^s\d+$/);
      const answer = await waitFor(() => t.received.find((m) => m.id === sent.id), 'the learning answer');
      assert.ok('ok' in answer, `learning failed: ${answer.error}`);
      assert.equal(answer.ok.refs, 10);
      const facts = card.locator('[data-testid=style-facts]');
      await waitFor(async () => /0 manual choices · 10 reference photos · samples/.test(await facts.textContent()), 'the learned facts');
      const progress = t.received.filter((m) => m.event === 'reference-progress').map((m) => [m.payload.done, m.payload.total]);
      assert.deepEqual(progress.at(0), [0, 10]);
      assert.deepEqual(progress.at(-1), [10, 10]);
      const shown = await t.page.evaluate(() => window.__shown);
      assert.ok(shown.some((text) => /^Learning \d+%$/.test(text)), `the progress was never shown: ${[...new Set(shown)].join(', ')}`);
      assert.equal(await card.locator('button', { hasText: 'Learn from folder…' }).isEnabled(), true);
      await shot(t.page, 'styles-en-learned');
    } finally {
      await t.close();
    }
  });

  it('says why nothing was learned from a folder without enough photos', async () => {
    const t = await fresh({
      projects: [project('pa', 'Wedding')],
      prepare: (home) => {
        installModels(home);
        mkdirSync(join(home, 'few'));
        writeFileSync(join(home, 'few', 'a.jpg'), 'not a photo');
      },
    });
    try {
      await openStylesFromHome(t.page);
      t.page.once('dialog', (d) => d.accept(join(t.z.home, 'few')));
      await newStyle(t.page, 'Sparse', true);
      const card = t.page.locator('[data-testid=style-card]', { hasText: 'Sparse' });
      await waitFor(async () => /Nothing was learned/.test(await card.locator('[data-testid=style-facts]').textContent()), 'the failure text');
      await shot(t.page, 'styles-en-learn-failed');
    } finally {
      await t.close();
    }
  });

  it('says on its card in English and in Settings in Chinese that a folder it was to learn from cannot be read, and why', async (ctx) => {
    const t = await fresh({ projects: [project('pa', 'Wedding')], prepare: installModels });
    // The folder chosen can be read; the only folder in it is a share that answers but fails to
    // list with an input/output error (EIO), so the choice is taken and the learning finds why
    // it has no photos.
    const refs = join(t.z.home, 'Refs');
    const share = await mountFailingShare(join(refs, 'card'), 5);
    if (share.why) {
      await t.close();
      return ctx.skip(share.why);
    }
    try {
      await openStylesFromHome(t.page);
      t.page.once('dialog', (d) => d.accept(refs));
      await newStyle(t.page, 'Unread', true);
      const card = t.page.locator('[data-testid=style-card]', { hasText: 'Unread' });
      const facts = card.locator('[data-testid=style-facts]');
      const said = `Nothing was learned: Zephlin can’t read the folder ${share.path}: input/output error.`;
      let shown = '';
      await waitFor(async () => (shown = await facts.textContent()).includes(said), { toString: () => `the unreadable folder on the card: ${shown}` });
      assert.equal(await card.locator('[data-testid=failure-detail]').count(), 0);
      await shot(t.page, 'styles-en-learn-unlisted');

      await t.page.locator('[data-testid=styles] button.link').click();
      await t.page.locator('[data-testid=sidebar] button').last().click();
      await t.page.selectOption('[data-testid=language]', 'zh-CN');
      const row = t.page.locator('[data-testid=learn-folder]');
      await row.scrollIntoViewIfNeeded();
      t.page.once('dialog', (d) => d.accept(refs));
      await row.locator('button').click();
      const zh = `没有学成：泽林读不了文件夹 ${share.path}：输入/输出错误。`;
      await waitFor(async () => (shown = await row.textContent()).includes(zh), { toString: () => `the unreadable folder in Settings: ${shown}` });
      assert.equal(await row.locator('[data-testid=failure-detail]').count(), 0);
      await shot(t.page, 'settings-zh-learn-unlisted');
      assert.deepEqual(t.errors, []);
    } finally {
      await share.stop();
      await t.close();
    }
  });

  it('says in Chinese why the scoring model kept it from learning, with the back end\'s text only under the details', async () => {
    let clip;
    const t = await fresh({
      locale: 'zh-CN',
      projects: [project('pa', '婚礼')],
      prepare: (home) => {
        installModels(home);
        // A valid model under the encoder's name that is not the file the catalogue lists.
        clip = join(dataDir(home), 'models', 'clip_vit_b32_vision_fp16.onnx');
        copyFileSync(modelFile('clip_vit_l14_vision_fp16.onnx', HIGH.model), clip);
      },
    });
    try {
      const samples = await t.page.evaluate(async () => JSON.parse(await (await fetch('/invoke/samples_folder', { method: 'POST', body: '{}' })).text()).ok);
      await t.page.click('[aria-label="更多"]');
      await t.page.click('role=menuitem[name=风格]');
      await t.page.waitForSelector('[data-testid=styles]:visible');
      const card = t.page.locator('[data-testid=style-card]').first();
      const facts = card.locator('[data-testid=style-facts]');
      const detail = card.locator('[data-testid=failure-detail]');
      const learn = async () => {
        const before = t.sent.filter((m) => m.cmd === 'learn_from_folder').length;
        t.page.once('dialog', (d) => d.accept(samples));
        await card.locator('button', { hasText: '从文件夹学习…' }).click();
        const sent = await waitFor(() => t.sent.filter((m) => m.cmd === 'learn_from_folder')[before], 'learn_from_folder');
        const answer = await waitFor(() => t.received.find((m) => m.id === sent.id), 'the learning answer');
        await waitFor(async () => await card.locator('button', { hasText: '从文件夹学习…' }).isEnabled(), 'the learning over');
        return answer.error;
      };

      const refused = await learn();
      assert.match(refused, /^load CLIP model: .*: refused: it does not match the SHA-256 checksum/);
      assert.match(await facts.textContent(), /没有学成：模型文件夹里有个模型文件已损坏，或者不是该有的文件。删掉它，再到 设置 › 模型与存储 里重新下载这个模型。$/);
      assert.doesNotMatch(await facts.textContent(), /[A-Za-z]/);
      assert.equal(await detail.locator('summary').textContent(), '详情');
      assert.equal(await detail.locator('code').isVisible(), false);
      await detail.locator('summary').click();
      assert.equal(await detail.locator('code').textContent(), refused);
      await shot(t.page, 'styles-zh-model-refused');

      // Without the encoder the page says to download it, and there is no detail to show.
      rmSync(clip);
      const missing = await learn();
      assert.match(missing, /: not downloaded$/);
      assert.match(await facts.textContent(), /没有学成：还没有下载标准模型。到 设置 › 模型与存储 里下载。$/);
      assert.doesNotMatch(await facts.textContent(), /[A-Za-z]/);
      assert.equal(await detail.count(), 0);
      assert.deepEqual(t.errors, []);
    } finally {
      await t.close();
    }
  });

  it('takes screenshots in Chinese of the new-style dialog and of a style learned from a folder', async () => {
    const t = await fresh({ locale: 'zh-CN', colorScheme: 'dark', projects: [project('pa', '婚礼')], prepare: installModels });
    try {
      const samples = await t.page.evaluate(async () => JSON.parse(await (await fetch('/invoke/samples_folder', { method: 'POST', body: '{}' })).text()).ok);
      await t.page.click('[aria-label="更多"]');
      await t.page.click('role=menuitem[name=风格]');
      await t.page.waitForSelector('[data-testid=styles]:visible');
      await shot(t.page, 'styles-zh');
      await t.page.click('text=+ 新风格');
      await t.page.click('[data-testid=new-style] .chip >> nth=0');
      await shot(t.page, 'styles-zh-new');
      await t.page.keyboard.press('Escape');
      await t.page.waitForSelector('[data-testid=new-style]', { state: 'detached' });
      t.page.once('dialog', (d) => d.accept(samples));
      await t.page.click('text=+ 新风格');
      await t.page.fill('[data-testid=new-style] input[type=text], [data-testid=new-style] input:not([type])', '海港');
      await t.page.click('[data-testid=new-style] button.primary');
      const facts = t.page.locator('[data-testid=style-card]', { hasText: '海港' }).locator('[data-testid=style-facts]');
      await waitFor(async () => /0 次手动选择 · 10 张参考照片/.test(await facts.textContent()), 'the learned facts');
      await shot(t.page, 'styles-zh-learned');
    } finally {
      await t.close();
    }
  });
});
