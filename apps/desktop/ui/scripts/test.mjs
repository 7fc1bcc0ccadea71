// npm test: the type check, ESLint, the unit tests (Vitest) and the end-to-end tests
// (node's test runner driving Chromium), then one summary line; non-zero when any failed.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { join } from 'node:path';

const root = new URL('..', import.meta.url).pathname;
const out = join(root, 'e2e', 'out');
mkdirSync(out, { recursive: true });

function run(name, cmd, args) {
  console.log(`\n== ${name}: ${cmd} ${args.join(' ')}`);
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', env: process.env });
  return r.status === 0;
}

let passed = 0;
let failed = 0;
const steps = [];

const tscOk = run('typecheck', 'npx', ['--no-install', 'tsc', '-b']);
steps.push(['typecheck', tscOk]);
const lintOk = run('lint', 'npx', ['--no-install', 'eslint', '.', '--max-warnings', '0']);
steps.push(['lint', lintOk]);

const unitJson = join(out, 'vitest.json');
const unitOk = run('unit', 'npx', ['--no-install', 'vitest', 'run', '--reporter=default', '--reporter=json', `--outputFile=${unitJson}`]);
steps.push(['unit', unitOk]);
if (existsSync(unitJson)) {
  const r = JSON.parse(readFileSync(unitJson, 'utf8'));
  passed += r.numPassedTests;
  failed += r.numFailedTests;
}

const e2eFiles = readdirSync(join(root, 'e2e')).filter((f) => f.endsWith('.test.mjs'));
// Each e2e file has its own zephlin, data folder, port and browser, so files run side by side;
// every one of them starts several processes (zephlin, its helpers, Chromium), so two cores a
// file, and at most three at once, keeps each file's waits well within their limits.
const e2eConcurrency = Number(process.env.ZL_E2E_CONCURRENCY) || Math.max(1, Math.min(3, Math.floor(availableParallelism() / 2)));
if (e2eFiles.length) {
  const tap = join(out, 'e2e.tap');
  const r = spawnSync(
    'node',
    ['--test', `--test-concurrency=${e2eConcurrency}`, '--test-reporter=spec', '--test-reporter-destination=stdout', '--test-reporter=tap', `--test-reporter-destination=${tap}`, ...e2eFiles.map((f) => join('e2e', f))],
    { cwd: root, stdio: 'inherit', env: process.env },
  );
  steps.push(['e2e', r.status === 0]);
  if (existsSync(tap)) {
    const text = readFileSync(tap, 'utf8');
    passed += Number(/^# pass (\d+)/m.exec(text)?.[1] ?? 0);
    failed += Number(/^# fail (\d+)/m.exec(text)?.[1] ?? 0);
  }
}

const bad = steps.filter(([, ok]) => !ok).map(([n]) => n);
for (const [n, ok] of steps) if (!ok && n !== 'unit' && n !== 'e2e') failed += 1;
console.log(`\nui steps: ${steps.map(([n, ok]) => `${n} ${ok ? 'ok' : 'FAILED'}`).join(', ')}`);
console.log(`ui: ${passed} passed, ${failed} failed`);
process.exit(bad.length ? 1 : 0);
