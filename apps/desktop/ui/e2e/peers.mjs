// Loopback peers of the end-to-end tests: a model file server whose behaviour the test sets
// (whole, slow, failing) and the catalogue that points the packs at it.
import { createHash, randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

export async function startModelServer(name, size) {
  const body = randomBytes(size);
  const state = { mode: 'ok', delayMs: 0, requests: 0 };
  const server = createServer(async (req, res) => {
    state.requests += 1;
    if (state.mode === 'fail') {
      res.writeHead(503);
      res.end('unavailable');
      return;
    }
    const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
    const start = range ? Number(range[1]) : 0;
    res.writeHead(range ? 206 : 200, {
      'Content-Length': String(size - start),
      'Content-Type': 'application/octet-stream',
      ...(range ? { 'Content-Range': `bytes ${start}-${size - 1}/${size}` } : {}),
    });
    const chunk = 64 * 1024;
    for (let at = start; at < size; at += chunk) {
      if (res.destroyed) return;
      res.write(body.subarray(at, Math.min(size, at + chunk)));
      if (state.delayMs) await new Promise((r) => setTimeout(r, state.delayMs));
    }
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}/${name}`;
  const sha256 = createHash('sha256').update(body).digest('hex');
  return {
    state,
    url,
    catalogue(dir) {
      const path = join(dir, 'catalogue.json');
      writeFileSync(path, JSON.stringify({ files: { [name]: { url, size, sha256, source: 'test', license: 'test' } } }));
      return path;
    },
    close: () => new Promise((r) => (server.closeAllConnections(), server.close(r))),
  };
}

// A Samba server on loopback with a guest share "photos" holding `files` (relative path ->
// bytes); null when smbd is not installed or this is not root (smbd switches users).
export async function startSamba(root, files) {
  const { existsSync, mkdirSync, writeFileSync: write } = await import('node:fs');
  const { spawn } = await import('node:child_process');
  const { connect } = await import('node:net');
  if (!existsSync('/usr/sbin/smbd') || process.getuid?.() !== 0) return null;
  for (const d of ['private', 'lock', 'state', 'cache', 'pid', 'ncalrpc', 'log', 'photos']) mkdirSync(join(root, d), { recursive: true });
  // smbd reads the share as the guest account.
  const { chmodSync } = await import('node:fs');
  chmodSync(root, 0o755);
  for (const [rel, bytes] of Object.entries(files)) {
    mkdirSync(join(root, 'photos', rel, '..'), { recursive: true, mode: 0o755 });
    write(join(root, 'photos', rel), bytes, { mode: 0o644 });
  }
  const port = 20000 + Math.floor(Math.random() * 20000);
  const conf = join(root, 'smb.conf');
  const r = (d) => join(root, d);
  write(
    conf,
    [
      '[global]',
      `  smb ports = ${port}`,
      '  interfaces = lo',
      '  bind interfaces only = yes',
      '  disable netbios = yes',
      '  server role = standalone server',
      '  security = user',
      '  map to guest = bad user',
      '  guest account = nobody',
      '  restrict anonymous = 0',
      '  server min protocol = SMB2_02',
      `  passdb backend = tdbsam:${r('private/passdb.tdb')}`,
      `  private dir = ${r('private')}`,
      `  lock directory = ${r('lock')}`,
      `  state directory = ${r('state')}`,
      `  cache directory = ${r('cache')}`,
      `  pid directory = ${r('pid')}`,
      `  ncalrpc dir = ${r('ncalrpc')}`,
      `  log file = ${r('log/log.%m')}`,
      '  load printers = no',
      '  printing = bsd',
      '  printcap name = /dev/null',
      '[photos]',
      `  path = ${r('photos')}`,
      '  guest ok = yes',
      '  read only = yes',
      '',
    ].join('\n'),
  );
  const child = spawn('/usr/sbin/smbd', ['--foreground', '--no-process-group', '--debug-stdout', '-d', '0', '-s', conf], {
    stdio: 'ignore',
    detached: true,
  });
  const open = () =>
    new Promise((res) => {
      const s = connect(port, '127.0.0.1', () => (s.destroy(), res(true)));
      s.on('error', () => res(false));
    });
  const deadline = Date.now() + 15_000;
  while (!(await open())) {
    if (Date.now() > deadline || child.exitCode !== null) {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        /* gone */
      }
      return null;
    }
    await new Promise((res) => setTimeout(res, 100));
  }
  return {
    server: `127.0.0.1:${port}`,
    stop() {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        /* gone */
      }
    },
  };
}
