// The shared fixture of the cull workspace's end-to-end tests: a real zephlin with generated
// models installed (so the model prompt has nothing to ask), a shoot of generated photos in
// bursts, and one project on it, opened in Chromium.
//
//   const w = await openProject(browser, { photos: 300 });          // at the ready screen
//   const w = await openAnalysedProject(browser, { photos: 300 });  // analysed, wall shown
//   w.page, w.sent, w.received, w.errors   as openPage() gives them (harness.mjs)
//   w.folder     the shoot's folder; photos are IMG_0000.jpg, IMG_0001.jpg, ... (paths in w.paths)
//   w.project    the project record as written to projects.json (id "shoot")
//   w.z          the zephlin peer (home, url, log(), stop)
//   w.analyse()  presses "Start analysis" and waits for the analysed wall
//   w.close()    closes the page and stops zephlin
//
//   const shared = sharedProject({ photos: 15 }, (z) => ...);  // one for every case of a file
//   shared.w, shared.z, shared.browser   once the file's before() hook has run
//
// Options: photos (count, default 40), burst (photos per burst, default 5), faces (the faces
// drawn burst by burst, see makeShoot), locale ("en-US"
// or "zh-CN"), viewport, colorScheme, project (fields over the project record), settings
// (fields of the page's settings record), others (more projects beside it, each {id, name,
// photos} on a shoot of its own, not opened), home (reuse a zephlin started by
// startWorkspaceZephlin, to share one program between cases or to find a cache filled earlier),
// env (more environment for the zephlin it starts).
//
// Bursts: photo i belongs to burst floor(i / burst); a burst's members share one picture at
// falling sharpness and brightness, so the analysis groups them and scores them apart.
// Every fourth burst is upright. Capture times run a minute per burst, a second per member.
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { after, before } from 'node:test';
import { launchBrowser, openPage, startZephlin, waitFor, zephlinPath } from './harness.mjs';
import { HIGH, MODELS, headJson, modelFile } from './models.mjs';
import { dataDir, projectsFile } from './seeded.mjs';

const here = new URL('.', import.meta.url).pathname;
const root = resolve(here, '../../../..');
const python = '/usr/bin/python3';

// Puts the models of the "standard", "eyes" and "faces" packs into a zephlin home.
export function installModels(home) {
  const models = join(dataDir(home), 'models');
  mkdirSync(models, { recursive: true });
  for (const [name, spec] of Object.entries(MODELS)) copyFileSync(modelFile(name, spec), join(models, name));
  writeFileSync(join(models, 'aesthetic_head_vit_b_32.json'), headJson());
}

// Swaps the "standard" pack of a home for the "high" one. The tier rules then choose "high".
export function installHighTier(home) {
  const models = join(dataDir(home), 'models');
  rmSync(join(models, 'clip_vit_b32_vision_fp16.onnx'), { force: true });
  rmSync(join(models, 'aesthetic_head_vit_b_32.json'), { force: true });
  copyFileSync(modelFile('clip_vit_l14_vision_fp16.onnx', HIGH.model), join(models, 'clip_vit_l14_vision_fp16.onnx'));
  writeFileSync(join(models, 'aesthetic_head_vit_l_14.json'), HIGH.head());
}

// Writes `count` photos in bursts into `folder`; answers their paths in file order.
// `faces` names the faces drawn burst by burst ("ab,a,b": see gen_bursts.py); such a shoot
// is drawn larger, so that the faces are found in more than the sharpest members.
export function makeShoot(folder, count, burst = 5, faces = '') {
  const more = faces ? ['--faces', faces, '--size', '288x192'] : [];
  const r = spawnSync(python, [join(root, 'tools/fixtures/gen_bursts.py'), '--out', folder, '--count', String(count), '--burst', String(burst), ...more], {
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`photo generation failed: ${r.stderr || r.stdout}`);
  return Array.from({ length: count }, (_, i) => join(folder, `IMG_${String(i).padStart(4, '0')}.jpg`));
}

// A zephlin with the models installed; its `home` can be passed to several openProject calls.
export async function startWorkspaceZephlin(env = {}) {
  const z = await startZephlin(env);
  installModels(z.home);
  return z;
}

export const PROJECT_ID = 'shoot';

export async function openProject(browser, options = {}) {
  const { photos = 40, burst = 5, faces = '', locale = 'en-US', viewport, colorScheme, project: fields = {}, others = [], settings, home, env = {} } = options;
  // Faces are found by the vision helper: a shoot with faces runs with the helpers built
  // beside zephlin (the other shoots have none to find).
  const z = home ?? (await startWorkspaceZephlin({ ...(faces ? { ZL_RESOURCE_DIR: dirname(dirname(zephlinPath())) } : {}), ...env }));
  const folder = join(z.home, 'shoots', `Harbour-${photos}${faces ? '-faces' : ''}`);
  const paths = existsSync(folder) ? Array.from({ length: photos }, (_, i) => join(folder, `IMG_${String(i).padStart(4, '0')}.jpg`)) : makeShoot(folder, photos, burst, faces);
  const project = { id: PROJECT_ID, name: 'Harbour', folders: [folder], overrides: {}, keepRatio: 0.3, count: 0, updated: 1, ...fields };
  const more = others.map(({ photos: n = 10, ...o }) => {
    const dir = join(z.home, 'shoots', `${o.name}-${n}`);
    if (!existsSync(dir)) makeShoot(dir, n, burst);
    return { folders: [dir], overrides: {}, keepRatio: 0.3, count: 0, updated: 1, ...o };
  });
  writeFileSync(projectsFile(z.home), JSON.stringify({ projects: [project, ...more], activeId: project.id }));
  const opened = await openPage(browser, z.url, { locale, viewport, colorScheme });
  const { page } = opened;
  if (settings) {
    await page.evaluate((s) => {
      const old = JSON.parse(localStorage.getItem('zl.settings') ?? '{}');
      localStorage.setItem('zl.settings', JSON.stringify({ ...old, ...s }));
    }, settings);
    await page.reload();
  }
  await page.waitForSelector('[data-testid=open-project]');
  const phase = () => page.getAttribute('[data-testid=open-project]', 'data-phase');
  await waitFor(async () => ['ready', 'done'].includes(await phase()), 'the probe');
  const analyse = async () => {
    if ((await phase()) === 'ready') await page.click('[data-testid=ready-stage] button.primary');
    // A program that finds its models folder not whole asks to download instead of
    // analysing, and no analysis would ever end: that is told at once.
    const asked = page.locator('[data-testid=model-prompt]');
    await page.locator('[data-testid=open-project][data-phase=done]').or(asked).first().waitFor();
    if (await asked.isVisible()) throw new Error(`zephlin asks for models instead of analysing, so its models folder is not whole: ${await asked.innerText()}`);
    await page.waitForSelector('[data-testid=photo-tile]');
  };
  const close = async () => {
    await opened.context.close();
    if (!home) await z.stop();
  };
  return { ...opened, z, folder, paths, project, phase, analyse, close };
}

export async function openAnalysedProject(browser, options = {}) {
  const w = await openProject(browser, options);
  try {
    await w.analyse();
  } catch (e) {
    await w.close();
    throw e;
  }
  return w;
}

// One browser, one zephlin and one analysed project for every case of a test file (the page's
// opening address works once), made in the file's before() hook and ended in its after();
// `prepare(z)` runs on the program's home before the project is opened.
export function sharedProject(options = {}, prepare = () => {}) {
  const shared = {};
  before(async () => {
    shared.browser = await launchBrowser();
    shared.z = await startWorkspaceZephlin();
    prepare(shared.z);
    shared.w = await openAnalysedProject(shared.browser, { ...options, home: shared.z });
  });
  after(async () => {
    await shared.w?.close();
    await shared.browser?.close();
    await shared.z?.stop();
  });
  return shared;
}
