// The small format tags a tile or a compare cell shows: RAW companions and RAW files, the
// formats a browser does not draw natively, live photos, HDR, and very long frames.
import type { Photo } from './photo';

export type TagId = 'raw' | 'format' | 'motion' | 'hdr' | 'long';

export interface Tag {
  id: TagId;
  // A literal text, or none when the text is the key "tag." + id.
  text: string | null;
}

export const RAW_EXTENSIONS: ReadonlySet<string> = new Set(
  'dng cr2 cr3 crw nef nrw arw srf sr2 raf orf rw2 pef srw x3f 3fr erf kdc mef mos mrw raw rwl iiq fff dcr k25 rwz'.split(' '),
);
const FORMATS: ReadonlySet<string> = new Set(['heic', 'heif', 'avif', 'jxl', 'tif', 'tiff', 'bmp', 'gif']);
const LONG = 2.2;

// The text after the last dot of the file name, lower case; none for a name without one.
export function extensionOf(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

type TagPhoto = Pick<Photo, 'path' | 'width' | 'height'> & { companions?: unknown; motion?: unknown; hdr?: unknown };

export function formatTags(p: TagPhoto): Tag[] {
  const out: Tag[] = [];
  const ext = extensionOf(p.path);
  const companions = Array.isArray(p.companions) ? p.companions.filter((c): c is string => typeof c === 'string') : [];
  if (companions.length > 0) {
    out.push({ id: 'raw', text: `${ext.toUpperCase()} + ${extensionOf(companions[0]!) === 'dng' ? 'DNG' : 'RAW'}` });
  } else if (RAW_EXTENSIONS.has(ext)) {
    out.push({ id: 'raw', text: ext === 'dng' ? 'RAW · DNG' : `RAW · ${ext.toUpperCase()}` });
  }
  if (FORMATS.has(ext)) out.push({ id: 'format', text: ext === 'tif' ? 'TIFF' : ext.toUpperCase() });
  if (p.motion === true) out.push({ id: 'motion', text: null });
  else if (p.hdr === true) out.push({ id: 'hdr', text: null });
  const w = Number(p.width) || 0;
  const h = Number(p.height) || 0;
  const ratio = w / Math.max(1, h);
  if (w > 0 && (ratio >= LONG || ratio <= 1 / LONG)) out.push({ id: 'long', text: null });
  return out;
}
