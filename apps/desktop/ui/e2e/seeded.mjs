// A fresh program per test with its projects file written before the page asks for it, and
// screenshots taken once the transitions and fonts have settled.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openPage, outDir, settled, startZephlin } from './harness.mjs';

export const dataDir = (home) => join(home, 'data', 'com.zephlin.app');
export const projectsFile = (home) => join(dataDir(home), 'projects.json');

export const project = (id, name, extra = {}) => ({ id, name, folders: [`/photos/${id}`], overrides: {}, keepRatio: 0.3, count: 12, updated: 1, ...extra });

// file: the projects document (an object, or the raw text or bytes); prepare(home) runs before the page opens.
// context(ctx) runs on the browser context before the page opens.
export async function fresh(browser, { file, locale = 'en-US', colorScheme = 'light', prepare, context } = {}) {
  const z = await startZephlin();
  mkdirSync(dataDir(z.home), { recursive: true });
  if (file !== undefined) writeFileSync(projectsFile(z.home), typeof file === 'string' || Buffer.isBuffer(file) ? file : JSON.stringify(file));
  prepare?.(z.home);
  const opened = await openPage(browser, z.url, { locale, colorScheme, prepare: context });
  await opened.page.waitForSelector('[data-testid=sidebar]');
  return { ...opened, z, close: async () => (await opened.context.close(), await z.stop()) };
}

export async function shot(page, name) {
  await settled(page);
  await page.screenshot({ path: join(outDir, `${name}.png`) });
}
