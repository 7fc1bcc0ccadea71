// The settings written on a full data disk, in Chromium against the real zephlin: the program's
// data folder is a small tmpfs mounted before it starts and filled to the last page once the
// page is open. A language chosen then holds in the tab, and the page says at the foot of the
// window that it could not be kept for the next start, naming the full folder; the manual proxy,
// the taste file and the diagnostics report written there say the same, in English and in
// Chinese. Once there is room, the language is kept.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fillVolume, launchBrowser, openPage, startZephlin, waitFor } from './harness.mjs';
import { shot } from './seeded.mjs';

let browser;
let z;
let t;
let data;
let mounted = false;

before(async () => {
  browser = await launchBrowser();
  const home = mkdtempSync(join(tmpdir(), 'zl-e2e-'));
  data = join(home, 'data', 'com.zephlin.app');
  mkdirSync(data, { recursive: true, mode: 0o700 });
  const m = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=16m,mode=0700', 'tmpfs', data], { encoding: 'utf8' });
  if (m.status !== 0) throw new Error(`a tmpfs cannot be mounted here (CI runs as root): ${m.stderr}`);
  mounted = true;
  z = await startZephlin({}, home);
  t = await openPage(browser, z.url, { locale: 'en-US' });
  await t.page.waitForSelector('[data-testid=sidebar]');
});

after(async () => {
  await t?.context.close();
  if (mounted) spawnSync('umount', ['-l', data]);
  await z?.stop();
  await browser?.close();
});

// Answers each prompt of the page with the next path given.
function answering(page) {
  const answers = [];
  page.on('dialog', (d) => {
    const a = answers.shift();
    if (a === undefined) return d.dismiss();
    return d.type() === 'prompt' ? d.accept(a) : d.accept();
  });
  return answers;
}

const texts = (data) => ({
  'zh-CN': {
    full: `${data} 所在的磁盘空间不够：还需要 `,
    unkept: '这项设置没能存下来，只在 Zephlin 停止前有效，下次启动时会回到原来的设置。',
    taste: '没有成功：',
    diag: '没有写成：',
  },
  en: {
    full: `Not enough disk space in ${data}: `,
    unkept: 'This setting holds only until Zephlin stops, since it could not be saved for its next start. ',
    taste: 'Did not work: ',
    diag: 'Not written: ',
  },
});

describe('settings on a full data disk', () => {
  it('says, in English and in Chinese, that a setting, the proxy, the taste file and the report found no room in the data folder', async () => {
    const { page } = t;
    const answers = answering(page);
    await page.locator('[data-testid=sidebar] button').last().click();
    await page.locator('[data-testid=language]').waitFor();
    const kept = join(data, 'loopback-host.json');
    const before = readFileSync(kept, 'utf8');
    fillVolume(data);
    for (const lang of ['zh-CN', 'en']) {
      const say = texts(data)[lang];
      await page.locator('[data-testid=language]').selectOption(lang);
      await waitFor(async () => (await page.evaluate(() => document.documentElement.lang)) === lang, `the page in ${lang}`);
      const notice = page.locator('[data-testid=setting-unkept]');
      await notice.waitFor();
      const said = (await notice.locator('span').textContent()).trim();
      assert.ok(said.startsWith(say.unkept + say.full), said);
      await shot(page, `full-data-disk-setting-${lang}`);
      await notice.locator('button').click();

      const proxy = page.locator('[data-testid=proxy]');
      await proxy.scrollIntoViewIfNeeded();
      await proxy.locator('button').click();
      const dialog = page.locator('[data-testid=proxy-dialog]');
      await dialog.locator('input').fill('127.0.0.1:7890');
      await dialog.locator('button.primary').click();
      await waitFor(async () => ((await dialog.textContent()) ?? '').includes(say.full), 'the proxy dialog tells the full disk');
      await shot(page, `full-data-disk-proxy-${lang}`);
      await dialog.locator('.dialog-foot button').first().click();
      await dialog.waitFor({ state: 'detached' });

      const taste = page.locator('[data-testid=taste]');
      await taste.scrollIntoViewIfNeeded();
      answers.push(join(data, `taste-${lang}.json`));
      await taste.locator('[data-testid=taste-export]').click();
      await waitFor(async () => ((await taste.textContent()) ?? '').includes(say.taste + say.full), 'the taste row tells the full disk');

      const about = page.locator('#sec-about');
      await about.scrollIntoViewIfNeeded();
      answers.push(join(data, `report-${lang}.txt`));
      await about.locator('[data-testid=diag-export]').click();
      const diag = page.locator('[data-testid=diagnostics]');
      await waitFor(async () => ((await diag.textContent()) ?? '').includes(say.diag + say.full), 'the report row tells the full disk');
      await taste.scrollIntoViewIfNeeded();
      await shot(page, `full-data-disk-files-${lang}`);
    }
    assert.equal(readFileSync(kept, 'utf8'), before);

    // With room again the next change is kept, and the notice goes.
    rmSync(join(data, 'filler'));
    await page.locator('[data-testid=language]').selectOption('zh-CN');
    await waitFor(() => readFileSync(kept, 'utf8').includes('"zl.lang":"zh-CN"'), 'the language kept');
    assert.equal(await page.locator('[data-testid=setting-unkept]').count(), 0);
    assert.deepEqual(t.errors, []);
  });
});
