// Loopback peers of the end-to-end tests: a model file server whose behaviour the test sets
// (whole, slow, failing) and the catalogue that points the packs at it, a release feed, a
// forward proxy that knows test host names, and a slow relay in front of a TCP server.
import { createHash, randomBytes } from 'node:crypto';
import { createServer, request as httpRequest } from 'node:http';
import { connect as netConnect, createServer as createTcpServer } from 'node:net';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { LIMIT } from './harness.mjs';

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
    // host: a name to put in the file's address in place of 127.0.0.1 (one the proxy knows).
    catalogue(dir, { host } = {}) {
      const path = join(dir, 'catalogue.json');
      const at = host ? url.replace('127.0.0.1', host) : url;
      writeFileSync(path, JSON.stringify({ files: { [name]: { url: at, size, sha256, source: 'test', license: 'test' } } }));
      return path;
    },
    close: () => new Promise((r) => (server.closeAllConnections(), server.close(r))),
  };
}

// A Samba server on loopback with a guest share "photos" holding `files` (relative path ->
// bytes); null when smbd is not installed or this is not root (smbd switches users).
// `writable` lets the guest write into the share (an export destination).
export async function startSamba(root, files, { writable = false } = {}) {
  const { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync: write } = await import('node:fs');
  const { spawn } = await import('node:child_process');
  const { connect } = await import('node:net');
  if (!existsSync('/usr/sbin/smbd') || process.getuid?.() !== 0) return null;
  for (const d of ['private', 'lock', 'state', 'cache', 'pid', 'ncalrpc', 'log', 'photos']) mkdirSync(join(root, d), { recursive: true });
  // smbd reads the share as the guest account.
  const { chmodSync } = await import('node:fs');
  chmodSync(root, 0o755);
  // The guest account writes as nobody.
  if (writable) chmodSync(join(root, 'photos'), 0o777);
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
      `  read only = ${writable ? 'no' : 'yes'}`,
      // Files the guest writes belong to the account smbd runs as.
      ...(writable ? ['  force user = root'] : []),
      '',
    ].join('\n'),
  );
  const child = spawn('/usr/sbin/smbd', ['--foreground', '--no-process-group', '--debug-stdout', '-d', '0', '-s', conf], {
    stdio: 'ignore',
    detached: true,
  });
  // smbd's RPC helpers (samba-dcerpcd and its workers) leave its process group, so killing the
  // group leaves them running for good; they are known by the configuration they were given.
  const kill = () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      /* gone */
    }
    for (const pid of readdirSync('/proc')) {
      if (!/^[0-9]+$/.test(pid)) continue;
      try {
        if (readFileSync(`/proc/${pid}/cmdline`, 'latin1').includes(conf)) process.kill(Number(pid), 'SIGKILL');
      } catch {
        /* gone, or not ours to read */
      }
    }
  };
  const open = () =>
    new Promise((res) => {
      const s = connect(port, '127.0.0.1', () => (s.destroy(), res(true)));
      s.on('error', () => res(false));
    });
  const deadline = Date.now() + LIMIT;
  while (!(await open())) {
    if (Date.now() > deadline || child.exitCode !== null) {
      kill();
      return null;
    }
    await new Promise((res) => setTimeout(res, 100));
  }
  return {
    server: `127.0.0.1:${port}`,
    stop: kill,
  };
}

// A PNG of one colour, for pictures the peers serve.
export function solidPng(width, height, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(width, 0);
  head.writeUInt32BE(height, 4);
  head[8] = 8; // bit depth
  head[9] = 2; // RGB
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const pixels = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', head),
    chunk('IDAT', deflateSync(pixels)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A release feed ("latest.json") on loopback. `state.mode` is "feed" (the document built
// from state.version and state.notes) or "missing" (404); other paths serve `files` or 404.
// Every path asked for is recorded. `host` names the server in its addresses in place of 127.0.0.1.
export async function startFeedServer(files = {}, { host = '127.0.0.1' } = {}) {
  const state = { mode: 'feed', version: '9.0.0', notes: '', asked: [] };
  const platform = `linux-${{ x64: 'x86_64', arm64: 'aarch64' }[process.arch] ?? process.arch}`;
  let base = '';
  const server = createServer((req, res) => {
    state.asked.push(req.url);
    if (req.url === '/latest.json' && state.mode === 'feed') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(
        JSON.stringify({
          version: state.version,
          notes: state.notes,
          pub_date: '2026-12-01T10:00:00Z',
          platforms: { [platform]: { url: `${base}/zephlin.tar.gz`, signature: 'untrusted comment: not signed' } },
        }),
      );
      return;
    }
    const file = files[req.url];
    if (req.url !== '/latest.json' && file) {
      res.writeHead(200, { 'Content-Type': file.type, 'Content-Length': String(file.body.length) });
      res.end(file.body);
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not here');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://${host}:${server.address().port}`;
  return {
    state,
    base,
    feed: `${base}/latest.json`,
    close: () => new Promise((r) => (server.closeAllConnections(), server.close(r))),
  };
}

// The S3-compatible test server of tools/s3server on loopback, with the given buckets and
// access keys ({key: secret}); objects are the files under root/<bucket>/.
export async function startS3(root, { buckets = [], credentials = {} } = {}) {
  const { mkdirSync } = await import('node:fs');
  const { spawn } = await import('node:child_process');
  for (const b of buckets) mkdirSync(join(root, 'buckets', b), { recursive: true });
  const script = new URL('../../../../tools/s3server/s3server.py', import.meta.url).pathname;
  const args = [script, '--root', join(root, 'buckets'), '--log', join(root, 'requests.log')];
  for (const [key, secret] of Object.entries(credentials)) args.push('--credential', `${key}:${secret}`);
  const child = spawn('/usr/bin/python3', args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^port (\d+)\n/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', (code) => reject(new Error(`the S3 test server ended (${code}): ${out}`)));
  });
  return {
    endpoint: `http://127.0.0.1:${port}`,
    object: (bucket, key) => join(root, 'buckets', bucket, key),
    stop: () => new Promise((r) => (child.exitCode !== null ? r() : (child.once('exit', r), child.kill('SIGTERM')))),
  };
}

// A forward proxy on loopback that reaches the test's servers by names no resolver knows
// (`hosts`: name -> address): absolute-address requests (plain HTTP through a proxy) are
// forwarded, CONNECT (HTTPS) is tunnelled. Every request line is recorded in `seen`.
export async function startForwardProxy(hosts) {
  const seen = [];
  const tunnels = new Set();
  const server = createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    let target = null;
    try {
      target = new URL(req.url);
    } catch {
      /* not an absolute address */
    }
    const address = target && target.protocol === 'http:' ? hosts[target.hostname] : undefined;
    if (!address) {
      res.writeHead(502, { 'Content-Type': 'text/plain' });
      res.end('unknown host');
      return;
    }
    const headers = { ...req.headers, host: target.host };
    delete headers['proxy-connection'];
    delete headers['proxy-authorization'];
    const upstream = httpRequest({ host: address, port: target.port || 80, method: req.method, path: target.pathname + target.search, headers }, (up) => {
      res.writeHead(up.statusCode ?? 502, up.headers);
      up.pipe(res);
    });
    upstream.on('error', () => {
      if (!res.headersSent) res.writeHead(502);
      res.end();
    });
    res.on('close', () => upstream.destroy());
    req.pipe(upstream);
  });
  server.on('connect', (req, socket, head) => {
    seen.push(`CONNECT ${req.url}`);
    const colon = req.url.lastIndexOf(':');
    const address = hosts[req.url.slice(0, colon)];
    if (!address) {
      socket.end('HTTP/1.1 502 Bad Gateway\r\n\r\n');
      return;
    }
    const up = netConnect(Number(req.url.slice(colon + 1)), address, () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      up.write(head);
      up.pipe(socket);
      socket.pipe(up);
    });
    for (const s of [up, socket]) {
      tunnels.add(s);
      s.on('close', () => tunnels.delete(s));
      s.on('error', () => (up.destroy(), socket.destroy()));
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    address: `127.0.0.1:${server.address().port}`,
    seen,
    close: () => new Promise((r) => {
      for (const s of tunnels) s.destroy();
      server.closeAllConnections();
      server.close(r);
    }),
  };
}

// A TCP relay on loopback in front of `target` ("host:port") that lets the client send at
// most `bytesPerSecond` (answers pass at full speed): a slow link to a real server. While
// `state.held` is true nothing the client sends goes on.
export async function startSlowRelay(target, bytesPerSecond) {
  const state = { held: false };
  const colon = target.lastIndexOf(':');
  const [host, port] = [target.slice(0, colon), Number(target.slice(colon + 1))];
  const sockets = new Set();
  const piece = 4096;
  const server = createTcpServer((client) => {
    const up = netConnect(port, host);
    for (const s of [client, up]) {
      sockets.add(s);
      s.on('close', () => (sockets.delete(s), client.destroy(), up.destroy()));
      s.on('error', () => (client.destroy(), up.destroy()));
    }
    up.pipe(client);
    let queue = Promise.resolve();
    client.on('data', (chunk) => {
      client.pause();
      queue = queue.then(async () => {
        for (let at = 0; at < chunk.length && !up.destroyed; at += piece) {
          while (state.held && !up.destroyed) await new Promise((r) => setTimeout(r, 20));
          const part = chunk.subarray(at, at + piece);
          await new Promise((r) => setTimeout(r, (part.length / bytesPerSecond) * 1000));
          up.write(part);
        }
        client.resume();
      });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    state,
    address: `127.0.0.1:${server.address().port}`,
    close: () => new Promise((r) => {
      for (const s of sockets) s.destroy();
      server.close(r);
    }),
  };
}

// Every file of `folder` served by name on loopback, and the catalogue that points the
// packs' files at it (each with its size and SHA-256). Every path asked for is recorded.
export async function startPackServer(folder) {
  const { readdirSync, readFileSync } = await import('node:fs');
  const bodies = new Map(readdirSync(folder).map((n) => [n, readFileSync(join(folder, n))]));
  const state = { asked: [] };
  const server = createServer((req, res) => {
    state.asked.push(req.url);
    const body = bodies.get(decodeURIComponent(req.url.slice(1)));
    if (!body) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not here');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(body.length) });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    state,
    catalogue(dir) {
      const files = {};
      for (const [name, body] of bodies) {
        files[name] = { url: `${base}/${encodeURIComponent(name)}`, size: body.length, sha256: createHash('sha256').update(body).digest('hex'), source: 'test', license: 'test' };
      }
      const path = join(dir, 'catalogue.json');
      writeFileSync(path, JSON.stringify({ files }));
      return path;
    },
    close: () => new Promise((r) => (server.closeAllConnections(), server.close(r))),
  };
}
