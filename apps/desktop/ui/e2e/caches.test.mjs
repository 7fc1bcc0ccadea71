// The caches the end-to-end files share in the temporary folder, on a machine that never
// ran them: files side by side make the same generated models at once, a generation that
// failed is made again rather than remembered, and a models folder that is not whole fails
// the analysis at once instead of leaving it to wait for an end that never comes.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from './harness.mjs';
import { dataDir } from './seeded.mjs';
import { openProject, startWorkspaceZephlin } from './workspace.mjs';

const models = new URL('./models.mjs', import.meta.url).href;

// A node process with `tmp` as its temporary folder that runs `code` (a module body with
// the models helpers imported) once it is told to go, so several start their work together.
function child(tmp, code) {
  const p = spawn(process.execPath, ['--input-type=module', '-e', `import * as m from ${JSON.stringify(models)};\nawait new Promise((r) => process.stdin.once('data', r));\n${code}`], {
    env: { ...process.env, TMPDIR: tmp },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let out = '';
  p.stdout.on('data', (d) => (out += d));
  p.stderr.on('data', (d) => (out += d));
  const ended = new Promise((r) => p.once('exit', (code) => r({ code, out })));
  return { go: () => p.stdin.end('go\n'), ended };
}

// An empty temporary folder open to every account, as a fresh /tmp is.
function freshTmp() {
  const dir = mkdtempSync(join(tmpdir(), 'zl-e2e-fresh-'));
  chmodSync(dir, 0o1777);
  return dir;
}

describe('the caches of the end-to-end tests', () => {
  const made = [];
  after(() => made.forEach((d) => rmSync(d, { recursive: true, force: true })));

  it('lets files side by side make the same models at once on an empty temporary folder', async () => {
    const tmp = freshTmp();
    made.push(tmp);
    const code = `const home = process.env.TMPDIR + '/home-' + process.pid;
(await import('node:fs')).mkdirSync(home);
m.modelCatalogue(home);
console.log(JSON.stringify({ scenes: (await import('node:fs')).readdirSync(m.sceneFolder()).sort() }));`;
    const children = [child(tmp, code), child(tmp, code), child(tmp, code)];
    children.forEach((c) => c.go());
    const results = await Promise.all(children.map((c) => c.ended));
    for (const r of results) assert.equal(r.code, 0, r.out);
    const answers = results.map((r) => JSON.parse(r.out.trim().split('\n').pop()));
    assert.equal(answers[0].scenes.length, 8, JSON.stringify(answers[0]));
    for (const a of answers) assert.deepEqual(a, answers[0]);
    // Every loser's temporary went; only the models and the scene folder stay.
    assert.deepEqual(readdirSync(join(tmp, 'zl-e2e-models')).filter((n) => n.includes('.tmp')), []);
  });

  it('makes again a generation that failed instead of answering a catalogue without its digests', async () => {
    const tmp = freshTmp();
    made.push(tmp);
    // The cache's place is taken by a file at first, so the first start's generation fails.
    writeFileSync(join(tmp, 'zl-e2e-models'), '');
    const c = child(
      tmp,
      `const fs = await import('node:fs');
const home = process.env.TMPDIR + '/home';
fs.mkdirSync(home);
let first = 'made';
try { m.modelCatalogue(home); } catch (e) { first = e.code ?? String(e); }
fs.rmSync(process.env.TMPDIR + '/zl-e2e-models');
const files = JSON.parse(fs.readFileSync(m.modelCatalogue(home), 'utf8')).files;
console.log(JSON.stringify({ first, listed: Object.keys(files).length }));`,
    );
    c.go();
    const r = await c.ended;
    assert.equal(r.code, 0, r.out);
    const { first, listed } = JSON.parse(r.out.trim().split('\n').pop());
    assert.notEqual(first, 'made');
    assert.ok(listed >= 8, `the second start's catalogue lists ${listed} generated files`);
  });

  describe('a models folder that is not whole', () => {
    let browser;
    let z;
    before(async () => {
      browser = await launchBrowser();
      z = await startWorkspaceZephlin();
      rmSync(join(dataDir(z.home), 'models', 'clip_vit_b32_vision_fp16.onnx'));
    });
    after(async () => {
      await browser?.close();
      await z?.stop();
    });

    it('fails the analysis at once, saying so', async () => {
      const w = await openProject(browser, { photos: 4, home: z });
      try {
        // Told by the prompt, not by the end of a wait for an analysis that never ends.
        await assert.rejects(w.analyse(), /models folder is not whole/);
      } finally {
        await w.close();
      }
    });
  });
});
