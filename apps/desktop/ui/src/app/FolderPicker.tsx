// The folder picker: this computer or one of the enabled NAS, then the NAS's folders down to
// the one that becomes the project (its local mirror path is the answer).
import { useEffect, useRef, useState } from 'react';
import { Modal } from '../components/Modal';
import { useT } from '../i18n/i18n';
import { errorText } from '../lib/errors';
import { formatBytes } from '../lib/format';
import { browseNas, connectNas, enabledNas, nasStore, type BrowseAnswer, type NasView } from '../stores/nas';
import { pickSystemFolder, pickerStore, type PickerRequest } from '../stores/picker';
import { useStore } from '../stores/store';

interface Browse {
  nas: NasView;
  path: string;
  listing: BrowseAnswer | null;
  loading: boolean;
  error: string;
}

function Sources({ req, onNas }: { req: PickerRequest; onNas: (n: NasView) => void }) {
  const { t } = useT();
  const list = enabledNas(useStore(nasStore));
  return (
    <>
      {!req.opts.nasOnly && (
        <button
          className="source"
          onClick={async () => {
            const path = await pickSystemFolder(req.opts.title);
            if (path) req.resolve(path);
          }}
        >
          <strong>{t('picker.local')}</strong>
          <span className="muted">{t('picker.localDesc')}</span>
        </button>
      )}
      {list.map((n) => (
        <button key={n.id} className="source" onClick={() => onNas(n)}>
          <strong>{n.name}</strong>
          <span className="muted">
            {n.host}
            {!n.connected && ` · ${t('settings.nasOffline')}`}
          </span>
        </button>
      ))}
    </>
  );
}

function Listing({ b, req, go }: { b: Browse; req: PickerRequest; go: (path: string) => void }) {
  const { t, locale } = useT();
  const parts = b.path.split('/').filter(Boolean);
  const atRoot = parts.length === 0;
  const dirs = b.listing?.entries.filter((e) => e.dir) ?? [];
  const files = b.listing?.entries.filter((e) => !e.dir) ?? [];
  const size = files.reduce((a, f) => a + f.size, 0);
  return (
    <>
      <div className="crumbs">
        <button onClick={() => go('')}>{b.nas.name}</button>
        {parts.map((p, i) => (
          <button key={i} onClick={() => go(parts.slice(0, i + 1).join('/'))}>
            {p}
          </button>
        ))}
      </div>
      {b.error && <p className="error-text">{t('settings.nasFailed', { error: b.error })}</p>}
      {b.loading ? (
        <p className="muted">{t('picker.loading')}</p>
      ) : dirs.length === 0 ? (
        <p className="muted">{t(atRoot ? 'picker.noShares' : 'picker.noFolders')}</p>
      ) : (
        <ul className="folders">
          {dirs.map((d) => (
            <li key={d.name}>
              <button onClick={() => go([...parts, d.name].join('/'))}>📁 {d.name}</button>
            </li>
          ))}
        </ul>
      )}
      <p className="muted">
        {atRoot
          ? (req.opts.hint ?? t('picker.rootHint'))
          : files.length
            ? t('picker.photosHere', { count: files.length, size: formatBytes(locale, size) })
            : t('picker.noPhotosHere')}
      </p>
    </>
  );
}

export function FolderPicker() {
  const { t } = useT();
  const req = useStore(pickerStore);
  const [browse, setBrowse] = useState<Browse | null>(null);
  const seq = useRef(0);

  const go = async (nas: NasView, path: string) => {
    const mine = ++seq.current;
    setBrowse((b) => ({ nas, path, listing: b?.nas.id === nas.id ? b.listing : null, loading: true, error: '' }));
    try {
      let current = nas;
      if (!current.connected) {
        const list = await connectNas(nas.id, null);
        current = list.find((n) => n.id === nas.id) ?? nas;
      }
      const listing = await browseNas(nas.id, path);
      if (mine === seq.current) setBrowse({ nas: current, path, listing, loading: false, error: '' });
    } catch (e) {
      if (mine !== seq.current) return;
      setBrowse((b) => ({
        nas,
        path,
        listing: b?.listing ?? { path, local: null, entries: [] },
        loading: false,
        error: errorText(e),
      }));
    }
  };

  useEffect(() => {
    setBrowse(null);
    if (!req?.shareId) return;
    const nas = nasStore.get().find((n) => n.id === req.shareId);
    if (nas) void go(nas, '');
    // A new request starts over.
  }, [req]);

  if (!req) return null;
  const canChoose = !!browse && !browse.loading && !!browse.listing?.local;
  return (
    <Modal
      wide
      testId="folder-picker"
      title={browse ? browse.nas.name : (req.opts.title ?? t('picker.title'))}
      onClose={() => req.resolve(null)}
      footer={
        <>
          {browse && <button onClick={() => setBrowse(null)}>{t('picker.back')}</button>}
          <button onClick={() => req.resolve(null)}>{t('picker.cancel')}</button>
          <button className="primary" disabled={!canChoose} onClick={() => req.resolve(browse?.listing?.local ?? null)}>
            {req.opts.choose ?? t('picker.choose')}
          </button>
        </>
      }
    >
      {browse ? (
        <Listing b={browse} req={req} go={(path) => void go(browse.nas, path)} />
      ) : (
        <Sources req={req} onNas={(n) => void go(n, '')} />
      )}
    </Modal>
  );
}
