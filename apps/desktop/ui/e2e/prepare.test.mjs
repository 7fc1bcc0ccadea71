// The ready screen in Chromium against the real zephlin --loopback: the probe of the sample
// photos, the project's preferences and note stored in the projects file, and the start that
// asks for the models when they are missing.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { launchBrowser, waitFor } from './harness.mjs';
import { fresh, project, projectsFile, shot } from './seeded.mjs';

let browser;
before(async () => (browser = await launchBrowser()));
after(async () => browser?.close());

const readDoc = (home) => JSON.parse(readFileSync(projectsFile(home), 'utf8'));

// The test build has no download addresses, so the sizes of the packs come from the test:
// the screenshot is of the prompt asking, not of a failed size lookup.
const SIZES = { standard: 96_000_000, high: 372_000_000, eyes: 9_000_000, faces: 37_000_000 };
const packSizes = (ctx) =>
  ctx.routeWebSocket(/\/ws$/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((text) => {
      const m = JSON.parse(String(text));
      if (m.cmd === 'pack_size') ws.send(JSON.stringify({ id: m.id, ok: SIZES[m.args?.id] ?? 48_000_000 }));
      else server.send(text);
    });
  });

// The widths of a letter O and a zero drawn in the face and size of the element, once the
// faces they need have loaded: in a face where they differ at a glance the round O is clearly
// wider.
const glyphWidths = (el) =>
  el.evaluate(async (cap) => {
    const probes = ['O', '0'].map((c) => {
      const probe = cap.cloneNode(false);
      probe.textContent = c;
      probe.style.cssText = 'position: absolute; padding: 0; border: 0; min-width: 0; width: auto; letter-spacing: 0';
      cap.parentElement.appendChild(probe);
      probe.getBoundingClientRect();
      return probe;
    });
    await document.fonts.ready;
    const widths = probes.map((p) => p.getBoundingClientRect().width);
    for (const p of probes) p.remove();
    return widths;
  });

describe('project preparation', () => {
  for (const [locale, lang] of [
    ['en-US', 'en'],
    ['zh-CN', 'zh'],
  ]) {
    it(`probes the sample photos and shows what is to be analysed (${lang})`, async () => {
      const t = await fresh(browser, { locale, context: lang === 'en' ? undefined : packSizes });
      try {
        // The new project's key cap reads Ctrl+O, not Ctrl+0.
        const cap = t.page.locator('[data-testid=welcome] kbd');
        assert.equal(await cap.textContent(), 'Ctrl+O');
        const [o, zero] = await glyphWidths(cap);
        assert.ok(o > zero * 1.15, `O ${o} px, 0 ${zero} px`);
        await t.page.click(lang === 'en' ? 'text=Try the sample photos' : 'text=试试示例照片');
        const stage = t.page.locator('[data-testid=ready-stage]');
        await stage.waitFor();
        // The sample photos start their analysis at once, which first asks for the models.
        const asked = t.page.locator('[data-testid=model-prompt]');
        await asked.waitFor();
        if (lang !== 'en') {
          await asked.locator('button.primary', { hasText: /\d/ }).waitFor();
          await shot(t.page, `prepare-${lang}-pack-prompt`);
        }
        await t.page.keyboard.press('Escape');
        await asked.waitFor({ state: 'detached' });
        const probe = t.sent.find((m) => m.cmd === 'probe_folder');
        const answer = await waitFor(() => t.received.find((m) => m.id === probe.id), 'the probe answer');
        const n = answer.ok.files.length;
        assert.ok(n > 0, 'the samples hold photos');
        await waitFor(async () => (await t.page.textContent('[data-testid=ready-count]')) === String(n), 'the count');
        // The size, then the estimate of a first analysis once the machine's facts are in.
        await waitFor(async () => (await t.page.textContent('[data-testid=ready-meta]')).includes('·'), 'the estimate');
        assert.match(await t.page.textContent('[data-testid=ready-meta]'), lang === 'en' ? /^\d+ MB in total · about \d+ seconds$/ : /^共 \d+ MB · 约 \d+ 秒$/);
        // The keep limit's text speaks of a switch: it is drawn as one, not as a check box.
        const limit = t.page.locator('[data-testid=project-prefs] input[role=switch]').first();
        const box = await limit.boundingBox();
        assert.ok(box.width > box.height * 1.5, `${box.width}×${box.height}`);
        assert.equal(await limit.evaluate((el) => getComputedStyle(el).appearance), 'none');
        await shot(t.page, `prepare-${lang}-ready`);
        if (lang !== 'en') return;

        await t.page.click('role=switch[name="Limit what is kept"]');
        await t.page.click('text=Best photos first');
        await t.page.selectOption('[aria-label="Default sort"]', 'time');
        await t.page.fill('[aria-label=Notes]', 'harbour at dusk');
        await t.page.fill('[aria-label="Project name"]', '  Harbour  ');
        await t.page.keyboard.press('Enter');
        await waitFor(() => {
          const p = readDoc(t.z.home).projects[0];
          return p?.note === 'harbour at dusk' && p.name === 'Harbour' && p.sort === 'time';
        }, 'the stored preferences');
        const p = readDoc(t.z.home).projects[0];
        assert.equal(p.keepCap, 0.5);
        assert.equal(p.pickMode, 'best');
        assert.equal(p.count, n);
        await t.page.click('role=switch[name="Limit what is kept"]');
        await waitFor(() => !('keepCap' in readDoc(t.z.home).projects[0]), 'the cap removed');
        // One folder: nothing to remove.
        assert.equal(await stage.locator('text=Remove from project').count(), 0);

        await t.page.click('text=Start analysis');
        const prompt = t.page.locator('[data-testid=model-prompt]');
        const started = await Promise.race([
          prompt.waitFor().then(() => 'prompt'),
          waitFor(() => t.sent.some((m) => m.cmd === 'scan_project'), 'scan_project').then(() => 'scan'),
        ]);
        if (started === 'prompt') {
          await shot(t.page, 'prepare-en-pack-prompt');
          await t.page.keyboard.press('Escape');
          await prompt.waitFor({ state: 'detached' });
          assert.equal(await t.page.locator('text=Start analysis').isEnabled(), true);
          assert.ok(!t.sent.some((m) => m.cmd === 'scan_project'));
        } else {
          const scan = t.sent.find((m) => m.cmd === 'scan_project');
          assert.deepEqual(scan.args.dirs, p.folders);
        }
      } finally {
        await t.close();
      }
    });
  }

  it('moves the project to the bin from its settings only on a second press within 3 s', async () => {
    const t = await fresh(browser, { file: { projects: [project('pa', 'Harbour', { folders: ['/photos/a', '/photos/b'] })], activeId: 'pa' } });
    try {
      await t.page.waitForSelector('[data-testid=phase-idle]');
      await t.page.click('text=Project settings');
      const dialog = t.page.locator('[data-testid=project-settings]');
      await shot(t.page, 'prepare-en-settings');
      // The dialog offers to remove every folder, the last one too.
      await dialog.locator('text=Remove from project').first().click();
      assert.equal(await dialog.locator('text=Remove from project').count(), 1);
      await dialog.locator('text=Move to recycle bin').click();
      assert.equal(await dialog.locator('button.danger').textContent(), 'Click again to confirm');
      // Unconfirmed, the button goes back by itself.
      await waitFor(async () => (await dialog.locator('button.danger').textContent()) === 'Move to recycle bin', 'the button back');
      await dialog.locator('button.danger').click();
      await dialog.locator('button.danger').click();
      await t.page.waitForSelector('[data-testid=projects-home]');
      await waitFor(() => {
        const p = readDoc(t.z.home).projects[0];
        return typeof p.trashed === 'number' && p.folders.length === 1;
      }, 'the trashed project');
    } finally {
      await t.close();
    }
  });
});
