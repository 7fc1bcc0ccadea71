// Photos the viewer's end-to-end tests need beside a generated shoot: a large JPEG (sharp
// detail only pays off above the viewer's base resolution) and a motion photo, a JPEG with a
// short MP4 appended and announced in its head.
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { cached } from './cache.mjs';
import { searchFiles } from './models.mjs';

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

// The "search" pack's three files, generated (models.mjs): every query then points the same
// way, where a photo whose top rows are evenly bright lies, so a search in any language
// finds such photos and none of the noise pictures.
export function installSearchModels(models) {
  for (const [name, bytes] of Object.entries(searchFiles())) writeFileSync(join(models, name), bytes);
}

const run = (cmd, args) =>
  new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    child.once('error', reject);
    child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`${cmd} failed: ${err}`))));
  });

// `count` photos as a 24-megapixel camera writes them: 6000 × 4000 JPEGs of about 12 MB with
// fine detail everywhere, each its own picture, with the camera's EXIF (maker, model, lens,
// exposure, capture time, an embedded thumbnail, every fifth one upright by its orientation
// tag). The pictures are made once per machine with ImageMagick and copied; exiftool writes the
// EXIF. Answers the paths, IMG_0000.jpg on.
export async function makeCameraShoot(folder, count) {
  const key = createHash('sha256').update(`camera-v1 ${count}`).digest('hex').slice(0, 12);
  const store = join(tmpdir(), 'zl-e2e-camera', key);
  const base = await cached(join(store, 'base.jpg'), (out) =>
    run('convert', ['-seed', '3', '-size', '1500x1000', 'plasma:fractal', '-resize', '6000x4000!', '-attenuate', '0.6', '+noise', 'Gaussian', '-quality', '92', out]),
  );
  const pictures = Array.from({ length: count }, (_, i) => join(store, `p${String(i).padStart(4, '0')}.jpg`));
  // Four at a time: each is a whole 24-megapixel decode and encode.
  for (let at = 0; at < pictures.length; at += 4) {
    await Promise.all(
      pictures.slice(at, at + 4).map((p, j) => {
        const i = at + j;
        return cached(p, (out) => run('convert', [base, '-roll', `+${(i * 197) % 6000}+${(i * 131) % 4000}`, '-modulate', `${92 + (i % 5) * 4},${90 + (i % 7) * 3}`, '-quality', '85', out]));
      }),
    );
  }
  const thumb = await cached(join(store, 'thumb.jpg'), (out) => run('convert', ['-size', '160x120', 'gradient:gray30-gray80', out]));
  mkdirSync(folder, { recursive: true });
  const paths = pictures.map((_, i) => join(folder, `IMG_${String(i).padStart(4, '0')}.jpg`));
  pictures.forEach((p, i) => copyFileSync(p, paths[i]));
  const args = [];
  paths.forEach((path, i) => {
    const second = String(i % 60).padStart(2, '0');
    const minute = String(10 + Math.floor(i / 60)).padStart(2, '0');
    args.push(
      '-overwrite_original', '-Make=Canon', '-Model=Canon EOS R6', '-LensModel=RF24-105mm F4 L IS USM',
      `-DateTimeOriginal=2026:05:01 14:${minute}:${second}`, `-CreateDate=2026:05:01 14:${minute}:${second}`,
      `-ExposureTime=1/${250 + i * 10}`, '-FNumber=4.0', `-ISO=${100 * (1 + (i % 8))}`, '-FocalLength=50',
      `-Orientation#=${i % 5 === 4 ? 6 : 1}`, `-ThumbnailImage<=${thumb}`, path, '-execute',
    );
  });
  const argfile = join(store, `exif.${process.pid}.args`);
  writeFileSync(argfile, args.join('\n') + '\n');
  try {
    await run('exiftool', ['-@', argfile]);
  } finally {
    rmSync(argfile, { force: true });
  }
  return paths;
}
