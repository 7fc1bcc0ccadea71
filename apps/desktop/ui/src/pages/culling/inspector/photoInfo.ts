// A photo's file and shooting facts, asked of the back end once per path and kept while the
// page is loaded. A failed question stays failed (null): the panel shows what it has.
import { useEffect, useState } from 'react';
import { invoke } from '../../../bridge/bridge';
import { isRawPath } from '../filters/filters';

export interface PhotoInfo {
  format: string | null;
  bytes: number;
  color_space: string | null;
  bit_depth: string | null;
  camera: string | null;
  lens: string | null;
  focal: string | null;
  aperture: string | null;
  shutter: string | null;
  iso: string | null;
  taken: string | null;
  exposure_bias: string | null;
  white_balance: string | null;
  flash: string | null;
  metering: string | null;
  exposure_program: string | null;
  focal_35: string | null;
  files: { path: string; bytes: number }[];
}

const cache = new Map<string, Promise<PhotoInfo | null>>();
const settled = new Map<string, PhotoInfo | null>();

export function loadPhotoInfo(path: string): Promise<PhotoInfo | null> {
  let p = cache.get(path);
  if (!p) {
    p = invoke<PhotoInfo>('photo_info', { path }).then(
      (info) => (typeof info === 'object' && info !== null ? info : null),
      () => null,
    );
    void p.then((info) => settled.set(path, info));
    cache.set(path, p);
  }
  return p;
}

export function resetPhotoInfoForTests(): void {
  cache.clear();
  settled.clear();
}

// undefined while the answer is on its way.
export function usePhotoInfo(path: string | null): PhotoInfo | null | undefined {
  const [, setDone] = useState(0);
  useEffect(() => {
    if (!path || settled.has(path)) return;
    let live = true;
    void loadPhotoInfo(path).then(() => live && setDone((n) => n + 1));
    return () => {
      live = false;
    };
  }, [path]);
  return path ? settled.get(path) : null;
}

export type FileKind = 'rawOnly' | 'rawJpg' | 'jpgOnly';

export function fileKind(path: string, info: PhotoInfo | null | undefined, companions: readonly string[]): FileKind {
  if (isRawPath(path)) return 'rawOnly';
  const others = [...(info?.files ?? []).map((f) => f.path), ...companions].filter((p) => p !== path);
  return others.some(isRawPath) ? 'rawJpg' : 'jpgOnly';
}

// "8, 8, 8" -> "8 bit"; "Uncalibrated" is no colour space worth naming.
export function colorLine(info: PhotoInfo | null | undefined): string {
  if (!info) return '';
  const parts: string[] = [];
  if (info.color_space && info.color_space !== 'Uncalibrated') parts.push(info.color_space);
  const depth = info.bit_depth?.split(',')[0]?.trim();
  if (depth) parts.push(`${depth} bit`);
  return parts.join(' · ');
}

export function pixelsLine(width: number, height: number): string {
  if (!(width > 0 && height > 0)) return '';
  return `${width} × ${height} · ${((width * height) / 1e6).toFixed(1)} MP`;
}

// The focal length, with its 35 mm equivalent when that is another length.
export function focalText(info: PhotoInfo | null | undefined): string | null {
  if (!info?.focal) return null;
  const a = parseFloat(info.focal);
  const b = info.focal_35 ? parseFloat(info.focal_35) : NaN;
  return Number.isFinite(b) && b !== a ? `${info.focal} ≈ ${info.focal_35}` : info.focal;
}
