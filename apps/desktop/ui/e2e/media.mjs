// Photos the viewer's end-to-end tests need beside a generated shoot: a large JPEG (sharp
// detail only pays off above the viewer's base resolution) and a motion photo, a JPEG with a
// short MP4 appended and announced in its head.
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';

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
