// The settings page in Chromium against the real zephlin --loopback, one program for the
// file: the navigation, general settings, the shortcuts, the tier, the taste file (import,
// export, reset), the proxy, the thumbnail cache, diagnostics, and every section's
// screenshot in English and Chinese.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openPage, startZephlin, waitFor } from './harness.mjs';
import { shot } from './seeded.mjs';

const SECTIONS = ['sec-general', 'sec-keys', 'sec-performance', 'sec-personal', 'sec-data', 'sec-backup', 'sec-nas', 'sec-about'];

let browser;
let z;
let t;
let page;
const answers = [];

// A taste file as another computer wrote it: the default style with three reference
// photos and eight marked examples, and the settings that came with it.
function tasteFixture() {
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648) - 0.5;
  const vec = () => {
    const v = Array.from({ length: 512 }, rnd);
    const n = Math.hypot(...v);
    return v.map((x) => Number((x / n).toFixed(6)));
  };
  return {
    format: 'zephlin-taste/1',
    exported_at: 1765000000,
    app_version: '0.1.4',
    device: 'studio',
    platform: 'linux',
    settings: { theme: 'dark', learn: false, quality: 'high', tier: 'ultra', keymap: { preset: 'left', custom: {} } },
    styles: [
      {
        name: '',
        is_default: true,
        examples: Array.from({ length: 8 }, (_, i) => ({ model: 'clip-b32', emb: vec(), keep: i % 2 === 0 })),
        refs: Array.from({ length: 3 }, (_, i) => ({ model: 'clip-b32', stem: `ref${i}`, emb: vec() })),
        refs_from: '/photos/picked',
      },
    ],
  };
}

// The page's texts for the rows whose words the tables fix, in both languages.
const TEXTS = {
  en: { learn: 'Learn from photos I picked before', models: 'Downloaded models', reveal: 'Show in Files' },
  'zh-CN': { learn: '从我以前挑过的照片学习', models: '已下载的模型', reveal: '在文件管理器中显示' },
};

const section = (id) => page.locator(`#${id}`);
const row = (id, testId) => section(id).locator(`[data-testid=${testId}]`);
const desc = async (locator) => (await locator.locator('[data-role=desc]').first().textContent()) ?? '';
const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('zl.settings') ?? '{}'));
// Call ids start again after a reload: the n-th call sent with an id has the n-th answer
// received with it.
const answerOf = (cmd) => waitFor(() => {
  const at = t.sent.findLastIndex((m) => m.cmd === cmd);
  if (at < 0) return undefined;
  const id = t.sent[at].id;
  const nth = t.sent.slice(0, at + 1).filter((m) => m.id === id).length;
  return t.received.filter((m) => m.id === id)[nth - 1];
}, `the answer to ${cmd}`, 30_000);

// Chooses the section in the navigation and waits for the smooth scroll to end with the
// section at the top (or the column at its end, for the last sections).
async function showSection(id) {
  await page.locator('.settings-nav-item').nth(SECTIONS.indexOf(id)).click();
  let last = null;
  await waitFor(async () => {
    const now = await section(id).evaluate((el) => {
      const box = el.closest('.settings-scroll');
      const top = el.getBoundingClientRect().top - box.getBoundingClientRect().top;
      return { top, end: box.scrollHeight - box.scrollTop - box.clientHeight < 4, at: box.scrollTop };
    });
    const settled = last !== null && last.at === now.at && (Math.abs(now.top) < 20 || now.end);
    last = now;
    return settled;
  }, `${id} scrolled into place`);
}

before(async () => {
  browser = await launchBrowser();
  z = await startZephlin();
  // A preview already in the cache, and the taste file to import.
  const thumbs = join(z.home, 'cache', 'com.zephlin.app', 'thumbs', 'ab');
  mkdirSync(thumbs, { recursive: true });
  writeFileSync(join(thumbs, 'one.jpg'), Buffer.alloc(150_000, 1));
  writeFileSync(join(z.home, 'picked.json'), JSON.stringify(tasteFixture()));
  t = await openPage(browser, z.url, { viewport: { width: 1280, height: 900 } });
  page = t.page;
  page.on('dialog', (d) => {
    const a = answers.shift();
    if (a === undefined || a === false) return d.dismiss();
    return d.type() === 'confirm' ? d.accept() : d.accept(String(a));
  });
  await page.waitForSelector('[data-testid=sidebar]');
  await page.click('.sidebar-foot .nav-item');
  await page.locator('[data-testid=settings]').waitFor();
});

after(async () => {
  await t?.context.close();
  await z?.stop();
  await browser?.close();
});

describe('the settings page', () => {
  it('asks for what it shows each time it is opened, and lights the section in view', async () => {
    for (const cmd of ['styles_list', 'nas_list', 'prefs_info', 'cache_size', 'proxy_info', 'nas_mirror_usage']) {
      await waitFor(() => t.sent.some((m) => m.cmd === cmd), cmd);
    }
    const asked = t.sent.filter((m) => m.cmd === 'cache_size').length;
    await page.click('text=Cull');
    await page.click('.sidebar-foot .nav-item');
    await waitFor(() => t.sent.filter((m) => m.cmd === 'cache_size').length === asked + 1, 'a second cache_size');

    assert.deepEqual(await page.locator('.settings-nav-item').allTextContents(), [
      'General', 'Shortcuts', 'Analysis', 'Personalisation', 'Models & storage', 'Backup', 'NAS', 'About',
    ]);
    await showSection('sec-data');
    await waitFor(async () => (await page.locator('.settings-nav-item.active').textContent()) === 'Models & storage', 'Models & storage lit');
    // The short last sections are lit when chosen, each scrolled up to the top.
    for (const [id, name] of [['sec-nas', 'NAS'], ['sec-backup', 'Backup'], ['sec-about', 'About']]) {
      await showSection(id);
      await waitFor(async () => (await page.locator('.settings-nav-item.active').textContent()) === name, `${name} lit`);
      const top = await section(id).evaluate((el) => el.getBoundingClientRect().top - el.closest('.settings-scroll').getBoundingClientRect().top);
      assert.ok(Math.abs(top) < 20, `${name} at the top (${top})`);
    }
    // At the very bottom the last section is lit, however little of it shows.
    await page.locator('.settings-scroll').evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await waitFor(async () => (await page.locator('.settings-nav-item.active').textContent()) === 'About', 'About lit');
  });

  it('switches moving on after marks, and records the mark keys in the settings', async () => {
    await showSection('sec-general');
    const move = section('sec-general').locator('[role=switch]');
    assert.equal(await move.isChecked(), true);
    await move.click();
    assert.equal((await stored()).autoAdvance, false);

    await showSection('sec-keys');
    const keep = row('sec-keys', 'key-keep');
    await keep.locator('button').click();
    await page.keyboard.press('m');
    assert.equal(await desc(keep), 'M is already the key for “Motion clip”.');
    await page.keyboard.press('2');
    assert.equal(await desc(keep), "2 has a fixed meaning and can't mark photos.");
    await page.keyboard.press('k');
    assert.equal(await keep.locator('[data-testid=keycap]').textContent(), 'K');
    assert.deepEqual((await stored()).keymap, { preset: 'default', custom: { keep: 'k' } });
    assert.equal(await desc(keep), 'Changed (the preset uses P)');
    await keep.locator('button').click();
    await page.keyboard.press('Backspace');
    assert.equal(await keep.locator('[data-testid=keycap]').textContent(), 'P');
    await section('sec-keys').locator('[aria-label="Key preset"] >> text=Left hand').click();
    assert.deepEqual(await section('sec-keys').locator('[data-testid=keycap]').allTextContents(), ['Z', 'C', 'X', 'V']);
    await section('sec-keys').locator('button', { hasText: 'Restore defaults' }).click();
    assert.deepEqual((await stored()).keymap, { preset: 'default', custom: {} });
  });

  it('shows the hardware of the last analysis, and keeps the tier when its download is cancelled', async () => {
    await showSection('sec-performance');
    const how = section('sec-performance').locator('.explain');
    await how.click();
    const pop = page.locator('[data-testid=explain]');
    assert.match(await pop.textContent(), /No analysis yet\. After one run, this shows what was actually used\./);
    await page.keyboard.press('Escape');
    await pop.waitFor({ state: 'detached' });

    await page.evaluate(() => localStorage.setItem('zl.scaninfo', JSON.stringify({ model: 'ViT-L/14', clip: 'cpu', vision: true, cpu_only: true, cores: 8 })));
    await page.reload();
    await page.waitForSelector('[data-testid=sidebar]');
    await page.click('.sidebar-foot .nav-item');
    await showSection('sec-performance');
    await how.click();
    assert.deepEqual(await pop.locator('dd').allTextContents(), ['High', 'Processor', 'CPU', '8']);
    // The popover sits under its button, inside the window.
    const [b, p] = [await how.boundingBox(), await pop.boundingBox()];
    assert.ok(Math.abs(p.y - (b.y + b.height + 10)) < 2 || p.y + p.height <= b.y, JSON.stringify({ b, p }));
    assert.ok(p.x >= 12 && p.x + p.width <= 1280 - 12 && Math.round(p.width) === 340);
    await shot(page, 'settings-en-analysis-how');
    await section('sec-performance').locator('.srow-label').first().click();
    await pop.waitFor({ state: 'detached' });

    const status = await answerOf('packs_status');
    const prompt = page.locator('[data-testid=model-prompt]');
    const ultra = 'error' in status ? undefined : status.ok.find((x) => x.id === 'ultra');
    if (ultra?.available === false) {
      // A tier this build cannot get is not offered.
      assert.equal(await section('sec-performance').locator('[data-testid=tier-ultra]').isDisabled(), true);
      await section('sec-performance').locator('[data-testid=tier-why-ultra]').waitFor();
      return;
    }
    await section('sec-performance').locator('[data-testid=tier-ultra]').check().catch(() => {});
    if ('error' in status || !ultra?.installed) {
      await prompt.waitFor();
      await page.keyboard.press('Escape');
      await prompt.waitFor({ state: 'detached' });
      assert.equal((await stored()).tier, null);
      assert.equal((await stored()).tierRev, 0);
      assert.equal(await section('sec-performance').locator('[data-testid=tier-now]').textContent(), 'Auto');
    }
  });

  it('imports a taste file with its settings, exports it again, and resets the learned taste', async () => {
    await showSection('sec-backup');
    const taste = row('sec-backup', 'taste');
    answers.push(join(z.home, 'picked.json'));
    await taste.locator('[data-testid=taste-import]').click();
    await waitFor(async () => /^Imported: /.test(await desc(taste)), 'the import result');
    assert.equal(await desc(taste), 'Imported: 0 new styles, 8 labels and 3 reference photos; the taste was retrained on them.');
    // Only the carried keys follow the file: the theme and learning do, the tier and keys don't.
    const s = await stored();
    assert.deepEqual([s.theme, s.learn, s.quality, s.tier, s.keymap.preset], ['dark', false, 'high', null, 'default']);
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    assert.ok(t.sent.some((m) => m.cmd === 'taste_import' && m.args.path === join(z.home, 'picked.json')));

    const out = join(z.home, 'exported.json');
    answers.push(out);
    await taste.locator('[data-testid=taste-export]').click();
    await waitFor(async () => /^Exported \d/.test(await desc(taste)), 'the export result');
    assert.equal(await desc(taste), 'Exported 1 style, 8 labels and 3 reference photos.');
    const file = JSON.parse(readFileSync(out, 'utf8'));
    assert.equal(file.format, 'zephlin-taste/1');
    assert.equal(file.settings.theme, 'dark');
    assert.equal(file.styles[0].refs.length, 3);
    assert.equal(file.styles[0].examples.length, 8);

    // The default style learned from them: the personalisation section offers the reset.
    await showSection('sec-personal');
    const reset = row('sec-personal', 'reset-taste');
    await reset.waitFor();
    assert.equal(await desc(reset), 'Learned from 3 choices');
    assert.match(await desc(row('sec-personal', 'learn-folder')), /^Learned from 3 reference photos · picked$/);
    await section('sec-personal').locator('[data-testid=learn-meter]').waitFor();
    await shot(page, 'settings-en-personal-dark');
    await reset.locator('button').click();
    const confirm = page.locator('[data-testid=confirm-reset-taste]');
    assert.match(await confirm.textContent(), /The 0 choices and 3 reference photos the default style learned from are erased for good\./);
    await confirm.locator('button.primary').click();
    await waitFor(async () => (await answerOf('prefs_reset')) && !(await reset.count()), 'the reset row gone');
    const after = (await answerOf('prefs_reset')).ok;
    assert.equal(after.refs, 0);
    assert.equal(after.labels, 0);

    // The exported file reads back into the emptied taste.
    answers.push(out);
    await section('sec-backup').locator('[data-testid=taste-import]').click();
    await waitFor(async () => (await answerOf('taste_import')) && /^Imported: /.test(await desc(taste)), 'the second import');
    assert.equal(await desc(taste), 'Imported: 0 new styles, 8 labels and 3 reference photos; the taste was retrained on them.');
    await reset.waitFor();

    // Learning from a folder of photos runs for the default style, from the system dialog.
    const samples = await page.evaluate(async () => JSON.parse(await (await fetch('/invoke/samples_folder', { method: 'POST', body: '{}' })).text()).ok);
    const folder = row('sec-personal', 'learn-folder');
    answers.push(samples);
    await folder.locator('button').click();
    await waitFor(() => t.sent.some((m) => m.cmd === 'learn_from_folder'), 'learn_from_folder');
    const learn = t.sent.find((m) => m.cmd === 'learn_from_folder');
    assert.deepEqual(learn.args, { dir: samples, compute: 'auto', quality: 'fast' });
    const learned = await answerOf('learn_from_folder');
    await waitFor(async () => (await folder.locator('button').textContent()) === 'Choose folder…', 'the learning over');
    // Without the scoring models the failure is theirs, and the page says it in its own words.
    if ('error' in learned) {
      assert.match(learned.error, /: not downloaded$/);
      assert.equal(await desc(folder), 'Nothing was learned: the standard model is not downloaded yet. Download it in Settings › Models & storage.');
    }
    else await waitFor(async () => /^Learned from \d+ reference photos? · samples$/.test(await desc(folder)), 'the learned summary');

    // The learning switch is the record's.
    const learnSwitch = section('sec-personal').locator('[role=switch]');
    await learnSwitch.click();
    assert.equal((await stored()).learn, await learnSwitch.isChecked());

    // A file that is not there is refused at the question; one that is no taste file says why.
    const questions = [];
    const seen = (d) => questions.push(d.message());
    page.on('dialog', seen);
    answers.push(join(z.home, 'missing.json'));
    await section('sec-backup').locator('[data-testid=taste-import]').click();
    await waitFor(() => questions.length === 2, 'the refusal');
    page.off('dialog', seen);
    assert.equal(questions[1], `Nothing is at ${join(z.home, 'missing.json')}. Check the spelling, or type the whole path.\n\nWhich taste file should be imported?`);
    writeFileSync(join(z.home, 'broken.json'), 'not a taste file');
    answers.push(join(z.home, 'broken.json'));
    await section('sec-backup').locator('[data-testid=taste-import]').click();
    await waitFor(async () => /^Did not work: /.test(await desc(taste)), 'the import failure');
    await section('sec-general').locator('[aria-label=Appearance] >> text=Light').click();
  });

  it('sets, refuses and clears the manual proxy', async () => {
    await showSection('sec-data');
    const proxy = row('sec-data', 'proxy');
    const before = await desc(proxy);
    assert.ok(/^(Direct \(no HTTPS proxy set in the system\)|Following the system: )/.test(before), before);
    const dialog = page.locator('[data-testid=proxy-dialog]');
    await proxy.locator('button').click();
    const field = dialog.locator('input');
    for (const [typed, said] of [
      ['socks5://127.0.0.1:1080', "HTTP proxies only; socks5 won't work"],
      ['127.0.0.1', 'Add the port, e.g. 127.0.0.1:7890'],
      ['user:pw@127.0.0.1:3128', "That address can't be read, e.g. 127.0.0.1:7890"],
    ]) {
      await field.fill(typed);
      await field.press('Enter');
      await waitFor(async () => (await dialog.locator('[data-testid=proxy-error]').textContent().catch(() => '')) === said, said);
    }
    await field.fill('127.0.0.1:3128');
    assert.equal(await dialog.locator('[data-testid=proxy-error]').count(), 0, 'typing clears the message');
    await dialog.locator('button.primary').click();
    await dialog.waitFor({ state: 'detached' });
    assert.match(await desc(proxy), /^Manual: http:\/\/127\.0\.0\.1:3128/);
    assert.equal(readFileSync(join(z.home, 'data', 'com.zephlin.app', 'proxy.txt'), 'utf8').trim(), 'http://127.0.0.1:3128');

    await proxy.locator('button').click();
    assert.equal(await field.inputValue(), 'http://127.0.0.1:3128');
    await dialog.locator('button', { hasText: 'Follow the system' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await desc(proxy), before);
    assert.equal(existsSync(join(z.home, 'data', 'com.zephlin.app', 'proxy.txt')), false);
  });

  it('clears the thumbnail cache and writes the diagnostics report', async () => {
    const cache = row('sec-data', 'cache');
    assert.equal(await cache.locator('[data-testid=cache-size]').textContent(), '150 kB');
    const cleared = t.sent.length;
    await cache.locator('button').click();
    await waitFor(async () => (await cache.locator('button').textContent()) === 'Cleared', 'Cleared');
    assert.equal(await cache.locator('[data-testid=cache-size]').textContent(), '0 kB');
    assert.ok(await cache.locator('button').isDisabled());
    assert.ok(t.sent.slice(cleared).some((m) => m.cmd === 'clear_cache'));
    assert.equal(existsSync(join(z.home, 'cache', 'com.zephlin.app', 'thumbs', 'ab', 'one.jpg')), false);

    await showSection('sec-about');
    const diag = row('sec-about', 'diagnostics');
    const out = join(z.home, 'report.txt');
    let asked;
    page.once('dialog', (d) => (asked = d.defaultValue()));
    answers.push(out);
    await diag.locator('[data-testid=diag-export]').click();
    await waitFor(async () => /^Written to /.test(await desc(diag)), 'the report written');
    assert.match(asked, /^zephlin-diagnostics-\d{4}-\d{2}-\d{2}\.txt$/);
    assert.equal(await desc(diag), `Written to ${out}`);
    assert.ok(readFileSync(out, 'utf8').length > 0);
    await diag.locator('button', { hasText: 'Show in Files' }).waitFor();

    // A folder that cannot be: its parent is a file. The question comes again with the reason.
    const questions = [];
    const seen = (d) => questions.push(d.message());
    page.on('dialog', seen);
    const bad = join(z.home, 'picked.json', 'report.txt');
    answers.push(bad);
    await diag.locator('[data-testid=diag-export]').click();
    await waitFor(() => questions.length === 2, 'the refusal');
    page.off('dialog', seen);
    assert.deepEqual(questions, [
      'Where should the diagnostics report be saved?',
      `Can't save to ${bad}: there is no such folder.\n\nWhere should the diagnostics report be saved?`,
    ]);
    assert.equal(await desc(diag), `Written to ${out}`);
    assert.equal(await section('sec-about').locator('[data-testid=version]').textContent(), 'v0.1.4 (1)');
  });

  it('shows every section in English and in Chinese', async () => {
    for (const [lang, tag] of [
      ['en', 'en'],
      ['zh-CN', 'zh'],
    ]) {
      await showSection('sec-general');
      await page.selectOption('[data-testid=language]', lang);
      await waitFor(() => t.sent.some((m) => m.cmd === 'set_locale' && m.args.locale === lang), `set_locale ${lang}`);
      for (const id of SECTIONS) {
        await showSection(id);
        await shot(page, `settings-${tag}-${id.slice(4)}`);
      }
      const label = async (locator) => (await locator.locator('.srow-label').first().textContent()).replace(/\?$/, '');
      const want = TEXTS[lang];
      assert.equal(await label(row('sec-personal', 'learn-folder')), want.learn);
      assert.equal(await label(section('sec-data').locator('.srow-title', { hasText: want.models })), want.models);
      assert.equal(await row('sec-about', 'diagnostics').locator('.srow-control button').first().textContent(), want.reveal);
    }
    assert.deepEqual(await page.locator('.settings-nav-item').allTextContents(), ['通用', '快捷键', '分析', '个性化', '模型与存储', '备份', 'NAS', '关于']);
    await page.selectOption('[data-testid=language]', 'system');
    assert.deepEqual(t.errors, []);
  });
});
