// A share that has stopped answering, for the page's tests: the build's zl-stalled-share
// (beside zephlin) mounted on a folder. Every name in its top folder is a folder; below it a
// name with a dot is a photo (the bytes of `photo` when given) and any other a folder, each
// folder there lists IMG_1.jpg to IMG_3.jpg, and every lookup there waits until release(),
// until the hold has passed, or until stop(), which unmounts it; below the top folder
// "Listed" every name answers and reading a photo waits instead, as a share that stops
// once its folders were listed. The mount ends with the test's process too.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { LIMIT, zephlinPath } from './harness.mjs';

// Answers {path, held(), release(), stop()}, or {why} when no FUSE file system can be mounted here.
export function mountStalledShare(mountPoint, holdSeconds = 60, photo = null) {
  return mountFixture('zl-stalled-share', mountPoint, holdSeconds, ...(photo ? [photo] : []));
}

// A share whose folder answers but cannot be listed: the build's zl-failing-share mounted on a
// folder, whose entries fail to read with the error number given (EIO, ENOTCONN...). Answers
// {path, stop()} as above, or {why}.
export function mountFailingShare(mountPoint, errno) {
  return mountFixture('zl-failing-share', mountPoint, errno);
}

async function mountFixture(program, mountPoint, ...args) {
  if (!existsSync('/dev/fuse')) return { why: 'no FUSE here: /dev/fuse is missing' };
  mkdirSync(mountPoint, { recursive: true });
  const child = spawn(join(dirname(zephlinPath()), program), [mountPoint, ...args.map(String)], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const ended = new Promise((r) => child.once('exit', r));
  let said = '';
  let held = 0;
  let mounted = false;
  let wake = () => {};
  child.stdout.on('data', (d) => {
    said += d;
    const lines = said.split('\n');
    said = lines.pop();
    for (const line of lines) {
      if (line === 'mounted') mounted = true;
      if (line.startsWith('held ')) held += 1;
    }
    wake();
  });
  let errors = '';
  child.stderr.on('data', (d) => (errors += d));
  let timer;
  await Promise.race([
    new Promise((r) => (wake = () => mounted && r())),
    ended,
    new Promise((r) => (timer = setTimeout(r, LIMIT))),
  ]);
  clearTimeout(timer);
  if (!mounted) {
    child.kill('SIGTERM');
    return { why: `cannot mount a FUSE file system here: ${errors.trim() || `no word from ${program}`}` };
  }
  return {
    path: mountPoint,
    held: () => held,
    release: () => child.stdin.write('release\n'),
    stop: async () => {
      child.stdin.end();
      await ended;
    },
  };
}
