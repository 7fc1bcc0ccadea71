// The small format tags shown beside a photo's name: RAW pairing, formats the eye may not
// expect, motion, HDR and very long or tall frames.
import { extensionOf } from './viewMath';

export const RAW_EXTENSIONS = new Set([
  'dng', 'cr2', 'cr3', 'crw', 'nef', 'nrw', 'arw', 'srf', 'sr2', 'raf', 'orf', 'rw2', 'pef', 'srw',
  'x3f', '3fr', 'erf', 'kdc', 'mef', 'mos', 'mrw', 'raw', 'rwl', 'iiq', 'fff', 'dcr', 'k25', 'rwz',
]);
const SHOWN_FORMATS = new Set(['heic', 'heif', 'avif', 'jxl', 'tif', 'tiff', 'bmp', 'gif']);

export type TagId = 'raw' | 'format' | 'motion' | 'hdr' | 'long';

export interface Tag {
  id: TagId;
  // Literal text; none for the tags whose text is the key "tag." + id.
  text?: string;
}

export interface TagFacts {
  path: string;
  width: number;
  height: number;
  companions?: unknown;
  motion?: unknown;
  hdr?: unknown;
}

export function formatTags(p: TagFacts): Tag[] {
  const ext = extensionOf(p.path);
  const companions = Array.isArray(p.companions) ? (p.companions as unknown[]).filter((c): c is string => typeof c === 'string') : [];
  const tags: Tag[] = [];
  if (companions.length > 0) tags.push({ id: 'raw', text: `${ext.toUpperCase()} + ${extensionOf(companions[0]!) === 'dng' ? 'DNG' : 'RAW'}` });
  else if (RAW_EXTENSIONS.has(ext)) tags.push({ id: 'raw', text: ext === 'dng' ? 'RAW · DNG' : `RAW · ${ext.toUpperCase()}` });
  if (SHOWN_FORMATS.has(ext)) tags.push({ id: 'format', text: ext === 'tif' ? 'TIFF' : ext.toUpperCase() });
  if (p.motion === true) tags.push({ id: 'motion' });
  else if (p.hdr === true) tags.push({ id: 'hdr' });
  // A failed probe leaves 0 × 0: an unknown size is no panorama.
  const w = Number(p.width) || 0;
  const r = w / Math.max(1, Number(p.height) || 0);
  if (w > 0 && (r >= 2.2 || r <= 1 / 2.2)) tags.push({ id: 'long' });
  return tags;
}
