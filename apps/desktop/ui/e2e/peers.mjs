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
