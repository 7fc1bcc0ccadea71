// Photos the viewer's end-to-end tests need beside a generated shoot: a large JPEG (sharp
// detail only pays off above the viewer's base resolution) and a motion photo, a JPEG with a
// short MP4 appended and announced in its head.
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// A noise picture of width × height as a JPEG.
export function writeLargeJpeg(path, width, height) {
  const code = [
    'import sys, random',
    'from PIL import Image, ImageDraw',
    'w, h = int(sys.argv[2]), int(sys.argv[3])',
    "im = Image.new('RGB', (w // 16, h // 16))",
    'random.seed(7)',
    'im.putdata([(random.randrange(256), random.randrange(256), random.randrange(256)) for _ in range((w // 16) * (h // 16))])',
    'im = im.resize((w, h), Image.NEAREST)',
    'd = ImageDraw.Draw(im)',
    'for x in range(0, w, 97): d.line([(x, 0), (x, h)], fill=(255, 255, 255), width=1)',
    '# An evenly bright band on top: the text search of the tests points at such photos.',
    'd.rectangle([0, 0, w, h // 12], fill=(250, 250, 250))',
    "im.save(sys.argv[1], 'JPEG', quality=88)",
  ].join('\n');
  const r = spawnSync('/usr/bin/python3', ['-c', code, path, String(width), String(height)], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`large photo generation failed: ${r.stderr}`);
}

// A one-second MP4 recorded by the browser from a canvas whose colour changes.
export async function recordClip(browser) {
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    await page.setContent('<canvas id="c" width="96" height="64"></canvas>');
    const bytes = await page.evaluate(async () => {
      const c = document.getElementById('c');
      const g = c.getContext('2d');
      const rec = new MediaRecorder(c.captureStream(30), { mimeType: 'video/mp4;codecs=vp9' });
      const chunks = [];
      rec.ondataavailable = (e) => chunks.push(e.data);
      rec.start();
      for (let i = 0; i < 30; i++) {
        g.fillStyle = `hsl(${i * 12}, 80%, 50%)`;
        g.fillRect(0, 0, 96, 64);
        await new Promise((r) => setTimeout(r, 33));
      }
      rec.stop();
      await new Promise((r) => (rec.onstop = r));
      return [...new Uint8Array(await new Blob(chunks).arrayBuffer())];
    });
    return Buffer.from(bytes);
  } finally {
    await context.close();
  }
}

// Turns a JPEG into a motion photo: a comment segment after the start marker announces the
// length of the video appended at the end.
export function makeMotionPhoto(path, clip) {
  const jpeg = readFileSync(path);
  const note = Buffer.from(`<x:xmpmeta GCamera:MicroVideo="1" GCamera:MicroVideoVersion="1" GCamera:MicroVideoOffset="${clip.length}"/>`);
  const segment = Buffer.alloc(4);
  segment[0] = 0xff;
  segment[1] = 0xfe;
  segment.writeUInt16BE(note.length + 2, 2);
  writeFileSync(path, Buffer.concat([jpeg.subarray(0, 2), segment, note, jpeg.subarray(2), clip]));
}

// The "search" pack's three files, generated: a text model that turns every token into a row
// of its id, a small WordPiece vocabulary, and a projection whose rows are all ones. Every
// query then points the same way, where a photo whose top rows are evenly bright lies, so a
// search in any language finds such photos and none of the noise pictures.
export function installSearchModels(models) {
  const spec = {
    kind: 'pass',
    width: 768,
    inputs: [
      { name: 'input_ids', shape: [1, 'T'], dtype: 'int64' },
      { name: 'attention_mask', shape: [1, 'T'], dtype: 'int64' },
    ],
    outputs: [{ name: 'last_hidden_state', shape: [1, 'T', 768] }],
  };
  const root = new URL('../../../..', import.meta.url).pathname;
  const r = spawnSync('/usr/bin/python3', [join(root, 'tools/models/gen_model.py'), '--spec', JSON.stringify(spec), '--out', join(models, 'text_multilingual_qint8.onnx')], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`text model generation failed: ${r.stderr || r.stdout}`);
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
  writeFileSync(join(models, 'text_multilingual_tokenizer.json'), JSON.stringify(tokenizer));
  writeFileSync(join(models, 'text_multilingual_dense.bin'), Buffer.from(new Float32Array(512 * 768).fill(1).buffer));
}
