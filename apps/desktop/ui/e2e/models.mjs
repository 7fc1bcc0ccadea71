// Tiny generated models in place of the real ones, written into a test program's models
// folder: an image encoder of CLIP's shapes whose embedding is the first 512 values of its
// picture (photos that look alike embed alike) and an aesthetic head of small weights, as
// the back end's own tests use them.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { dataDir } from './seeded.mjs';

const here = new URL('.', import.meta.url).pathname;
const generator = resolve(here, '../../../../tools/models/gen_model.py');

const CLIP = JSON.stringify({
  kind: 'take',
  inputs: [{ name: 'pixel_values', shape: ['N', 3, 224, 224] }],
  outputs: [{ name: 'image_embeds', shape: ['N', 512] }],
});

function head() {
  const weight = Array.from({ length: 512 }, (_, i) => (((i * 37) % 101) - 50) / 500);
  return JSON.stringify({ weight, bias: 5.0, lo: 3.0, hi: 7.0 });
}

// Generated once per generator text and kept in the temporary folder for later runs.
function generated(spec) {
  const key = createHash('sha256').update(`${spec}\n${readFileSync(generator, 'utf8')}`).digest('hex').slice(0, 24);
  const dir = join(tmpdir(), 'zl-e2e-models');
  mkdirSync(dir, { recursive: true });
  const out = join(dir, `${key}.onnx`);
  if (!existsSync(out)) {
    const part = `${out}.${process.pid}.tmp`;
    execFileSync('/usr/bin/python3', [generator, '--spec', spec, '--out', part], { stdio: 'pipe' });
    renameSync(part, out);
  }
  return out;
}

// The scoring models of the standard pack, in the models folder of the program at `home`.
export function installScoringModels(home) {
  const models = join(dataDir(home), 'models');
  mkdirSync(models, { recursive: true });
  copyFileSync(generated(CLIP), join(models, 'clip_vit_b32_vision_fp16.onnx'));
  writeFileSync(join(models, 'aesthetic_head_vit_b_32.json'), head());
  return models;
}
