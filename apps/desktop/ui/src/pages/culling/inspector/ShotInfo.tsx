// The shooting information of one photo: what files it is, the exposure in four large values,
// the camera's other facts, the files and their sizes, and the picture's format.
import { useT } from '../../../i18n/i18n';
import { formatBytes } from '../../../lib/format';
import { lastPart } from '../../../stores/projects';
import { companionsOf } from '../filters/filters';
import type { Photo } from '../wall/photo';
import { colorLine, fileKind, focalText, pixelsLine, usePhotoInfo, type PhotoInfo } from './photoInfo';

const ROWS: [string, keyof PhotoInfo][] = [
  ['file.camera', 'camera'],
  ['file.lens', 'lens'],
  ['file.taken', 'taken'],
  ['file.bias', 'exposure_bias'],
  ['file.wb', 'white_balance'],
  ['file.flash', 'flash'],
  ['file.metering', 'metering'],
  ['file.program', 'exposure_program'],
];

export function formatLine(info: PhotoInfo | null | undefined, bytesText: (n: number) => string): string {
  if (!info) return '';
  return [info.format, info.bytes > 0 ? bytesText(info.bytes) : null].filter(Boolean).join(' · ');
}

export function ShotInfo({ photo }: { photo: Photo }) {
  const { t, locale } = useT();
  const info = usePhotoInfo(photo.path);
  const companions = companionsOf(photo);
  const bytes = (n: number) => formatBytes(locale, n);
  const big: [string, string | null][] = [
    [t('file.shutter'), info?.shutter ?? null],
    [t('file.aperture'), info?.aperture ?? null],
    ['ISO', info?.iso ?? null],
    [t('file.focal'), focalText(info)],
  ];
  const files = info?.files?.length ? info.files : [photo.path, ...companions].map((path) => ({ path, bytes: 0 }));
  const facts: [string, string][] = [
    [t('file.format'), formatLine(info, bytes)],
    [t('file.pixels'), pixelsLine(photo.width, photo.height)],
    [t('file.color'), colorLine(info)],
  ];
  return (
    <div className="shot-info" data-testid="shot-info">
      <div className="shot-kind">{t(`file.${fileKind(photo.path, info, companions)}`)}</div>
      <div className="shot-big">
        {big.map(([caption, value]) => (
          <div key={caption}>
            <div className="shot-value num">{value ?? '—'}</div>
            <div className="shot-caption">{caption}</div>
          </div>
        ))}
      </div>
      <dl className="shot-rows">
        {ROWS.map(([key, field]) => {
          const v = info?.[field];
          return typeof v === 'string' && v ? (
            <div key={key}>
              <dt>{t(key)}</dt>
              <dd>{v}</dd>
            </div>
          ) : null;
        })}
      </dl>
      <dl className="shot-rows shot-files">
        {files.map((f, i) => (
          <div key={f.path}>
            <dt>{i === 0 ? t('file.files') : ''}</dt>
            <dd title={f.path}>
              {lastPart(f.path)}
              {f.bytes > 0 && <span className="muted"> {bytes(f.bytes)}</span>}
            </dd>
          </div>
        ))}
      </dl>
      <dl className="shot-rows">
        {facts.map(([label, value]) =>
          value ? (
            <div key={label}>
              <dt>{label}</dt>
              <dd>{value}</dd>
            </div>
          ) : null,
        )}
      </dl>
    </div>
  );
}
