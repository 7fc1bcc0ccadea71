// The generated stand-ins the end-to-end tests put into a zephlin's models folder under the
// catalogue's names, made once per machine (keyed by the generators' text), and the catalogue
// of the user's own that gives them their digests: a file the catalogue lists with a digest
// is used only when it is that file, so every zephlin the tests start reads this one
// (harness.mjs), with a test's own catalogue laid over it.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { cached } from './cache.mjs';

const here = new URL('.', import.meta.url).pathname;
const root = resolve(here, '../../../..');
const python = '/usr/bin/python3';
const cache = join(tmpdir(), 'zl-e2e-models');

const vision = (width) => ({ kind: 'take', inputs: [{ name: 'pixel_values', shape: ['N', 3, 224, 224] }], outputs: [{ name: 'image_embeds', shape: ['N', width] }] });

// An image encoder of CLIP's shape whose embedding is the first 512 values of its picture,
// so photos that look alike get embeddings alike, and a head that spreads the scores.
export const MODELS = {
  'clip_vit_b32_vision_fp16.onnx': vision(512),
  'face_landmarks.onnx': { kind: 'linear', inputs: [{ name: 'input', shape: [1, 3, 4, 4] }], outputs: [{ name: 'landmarks', shape: [1, 4] }] },
  'face_blendshapes.onnx': { kind: 'linear', inputs: [{ name: 'input', shape: [1, 4, 2] }], outputs: [{ name: 'scores', shape: [1, 4] }] },
  // A recogniser of the aligned 112 x 112 face crop that reads its colour cast, so the two
  // faces the fixture draws (one in its own colours, one with red and blue swapped) are
  // two people, each found again in every photo that holds it.
  'face_recognition_sface_2021dec.onnx': { kind: 'tint', inputs: [{ name: 'data', shape: [1, 3, 112, 112] }], outputs: [{ name: 'fc1', shape: [1, 196] }] },
};

const weights = (n) => Array.from({ length: n }, (_, i) => (((i * 37) % 101) - 50) / 500);
export const headJson = () => JSON.stringify({ weight: weights(512), bias: 5.0, lo: 3.0, hi: 7.0 });
// The "high" tier: an encoder of CLIP L/14's shape, the first 768 values of its picture, and its head.
export const HIGH = { model: vision(768), head: () => JSON.stringify({ weight: weights(768), bias: 5.0, lo: 3.0, hi: 7.0 }) };

const key = (text, generator) => createHash('sha256').update(text + '\n' + readFileSync(generator)).digest('hex').slice(0, 16);

// The generated model of `spec`, as a file to copy.
export function modelFile(name, spec) {
  const generator = join(root, 'tools/models/gen_model.py');
  const text = JSON.stringify(spec);
  return cached(join(cache, `${key(text, generator)}-${name}`), (out) => {
    const r = spawnSync(python, [generator, '--spec', text, '--out', out], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`model generation failed: ${r.stderr || r.stdout}`);
  });
}

// The "search" pack's three files: a text model that turns every token into a row of its id,
// a small WordPiece vocabulary, and a projection whose rows are all ones.
export function searchFiles() {
  const spec = {
    kind: 'pass',
    width: 768,
    inputs: [
      { name: 'input_ids', shape: [1, 'T'], dtype: 'int64' },
      { name: 'attention_mask', shape: [1, 'T'], dtype: 'int64' },
    ],
    outputs: [{ name: 'last_hidden_state', shape: [1, 'T', 768] }],
  };
  const vocab = { '[PAD]': 0, '[UNK]': 1, '[CLS]': 2, '[SEP]': 3, light: 4, '##house': 5, 灯: 6, 塔: 7 };
  const tokenizer = {
    version: '1.0',
    added_tokens: [],
    normalizer: { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: true, strip_accents: null, lowercase: true },
    pre_tokenizer: { type: 'BertPreTokenizer' },
    post_processor: { type: 'TemplateProcessing', single: [{ SpecialToken: { id: '[CLS]', type_id: 0 } }, { Sequence: { id: 'A', type_id: 0 } }, { SpecialToken: { id: '[SEP]', type_id: 0 } }], pair: [], special_tokens: { '[CLS]': { id: '[CLS]', ids: [2], tokens: ['[CLS]'] }, '[SEP]': { id: '[SEP]', ids: [3], tokens: ['[SEP]'] } } },
    decoder: { type: 'WordPiece', prefix: '##', cleanup: true },
    model: { type: 'WordPiece', unk_token: '[UNK]', continuing_subword_prefix: '##', max_input_chars_per_word: 100, vocab },
  };
  return {
    'text_multilingual_qint8.onnx': readFileSync(modelFile('text_multilingual_qint8.onnx', spec)),
    'text_multilingual_tokenizer.json': Buffer.from(JSON.stringify(tokenizer)),
    'text_multilingual_dense.bin': Buffer.from(new Float32Array(512 * 768).fill(1).buffer),
  };
}

const shipped = () => JSON.parse(readFileSync(join(root, 'packages/core/data/models.manifest.json'), 'utf8')).files;

// The names the shipped catalogue gives the files of the "scenetext" pack.
const SCENE_FILES = Object.keys(shipped()).filter((name) => /^(florence|opusmt)_/.test(name));

// Throws at once, naming what is missing, when `folder` lacks one of `names` or holds it
// empty: a zephlin given such a folder would ask to download the pack instead of analysing.
function checkWhole(folder, names) {
  const missing = names.filter((name) => !existsSync(join(folder, name)) || statSync(join(folder, name)).size === 0);
  if (missing.length) throw new Error(`the model folder ${folder} is not whole: ${missing.join(', ')} missing or empty`);
  return folder;
}

// The folder that holds the eight files of the "scenetext" pack (tools/models/gen_scene_models.py).
export function sceneFolder() {
  const generator = join(root, 'tools/models/gen_scene_models.py');
  const out = cached(
    // Its models are built by gen_model.py's code, so that text is part of the key too.
    join(cache, `${key(readFileSync(join(root, 'tools/models/gen_model.py'), 'utf8'), generator)}-scenetext`),
    (tmp) => {
      const r = spawnSync(python, [generator, '--out', tmp], { encoding: 'utf8' });
      if (r.status !== 0) throw new Error(`scene model generation failed: ${r.stderr || r.stdout}`);
    },
    { folder: true },
  );
  return checkWhole(out, SCENE_FILES);
}

// Every generated file by name, its bytes.
function generated() {
  const files = {};
  for (const [name, spec] of Object.entries(MODELS)) files[name] = readFileSync(modelFile(name, spec));
  files['aesthetic_head_vit_b_32.json'] = Buffer.from(headJson());
  files['clip_vit_l14_vision_fp16.onnx'] = readFileSync(modelFile('clip_vit_l14_vision_fp16.onnx', HIGH.model));
  files['aesthetic_head_vit_l_14.json'] = Buffer.from(HIGH.head());
  Object.assign(files, searchFiles());
  const scenes = sceneFolder();
  for (const name of readdirSync(scenes)) files[name] = readFileSync(join(scenes, name));
  return files;
}

let listed = null;

// The digests of the generated files whose names the shipped catalogue lists with a digest
// (only those are checked), as catalogue entries: nothing else of the catalogue changes, so
// what can be downloaded and its sizes stay the shipped ones.
function listedEntries() {
  if (!listed) {
    const files = shipped();
    // Kept only once whole: a generation that failed is tried again by the next start,
    // never answered as a catalogue without the generated files' digests.
    const entries = {};
    for (const [name, bytes] of Object.entries(generated())) {
      if (files[name]?.sha256) entries[name] = { sha256: createHash('sha256').update(bytes).digest('hex') };
    }
    listed = entries;
  }
  return listed;
}

// Writes the catalogue a zephlin of `home` reads: the generated files' digests with the
// entries of the test's own catalogue (`own`, a path) laid over them, field by field.
export function modelCatalogue(home, own) {
  const files = structuredClone(listedEntries());
  if (own) {
    for (const [name, entry] of Object.entries(JSON.parse(readFileSync(own, 'utf8')).files)) files[name] = { ...files[name], ...entry };
  }
  const path = join(home, 'model-catalogue.json');
  writeFileSync(path, JSON.stringify({ files }));
  return path;
}
