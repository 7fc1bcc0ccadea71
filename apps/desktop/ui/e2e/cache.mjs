// The caches the end-to-end tests keep in the temporary folder (generated models, photos),
// made once per machine and shared by the files that run side by side: each is made in a
// private temporary beside its place and moved into place whole, so no reader ever sees
// half of one; when another process got there first, its copy is used and ours removed.
import { chmodSync, existsSync, linkSync, mkdirSync, mkdtempSync, renameSync, rmSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';

// A private temporary folder beside `path`, on its file system, so the move is a rename.
function temporaryFor(path) {
  mkdirSync(dirname(path), { recursive: true });
  return mkdtempSync(join(dirname(path), `.${basename(path)}.tmp-`));
}

// Puts what was made in `temp` at `path`: a folder is renamed (which fails when the place
// holds another's folder), a file is linked (which never replaces another's file).
function settle(temp, path, folder) {
  try {
    if (folder) {
      // mkdtemp makes it the owner's alone; the cache is read as any other folder is.
      chmodSync(temp, 0o755);
      renameSync(temp, path);
    }
    else linkSync(join(temp, basename(path)), path);
  } catch (e) {
    if (!['EEXIST', 'ENOTEMPTY'].includes(e.code)) throw e;
  }
}

// The file or folder at `path`, made first by `make` when it is not there: `make(out)`
// writes the file `out` or fills the (empty) folder `out`, and may answer a promise.
// Answers `path` (or a promise of it, when `make` answers one).
export function cached(path, make, { folder = false } = {}) {
  if (existsSync(path)) return path;
  const temp = temporaryFor(path);
  const done = () => {
    try {
      settle(temp, path, folder);
    } finally {
      rmSync(temp, { recursive: true, force: true });
    }
    return path;
  };
  const failed = (e) => {
    rmSync(temp, { recursive: true, force: true });
    throw e;
  };
  let made;
  try {
    made = make(folder ? temp : join(temp, basename(path)));
  } catch (e) {
    failed(e);
  }
  return made instanceof Promise ? made.then(done, failed) : done();
}
