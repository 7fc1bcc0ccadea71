import { useEffect, useState } from 'react';
import { invoke } from '../../bridge/bridge';
import { Modal } from '../../components/Modal';
import { PackByHand, PackRefusals } from '../../components/PackByHand';
import { useT } from '../../i18n/i18n';
import { errorMessage, errorText } from '../../lib/errors';
import { formatBytes } from '../../lib/format';
import { ensurePack, packStore, PACK_IDS, removePack, showPrompt, unavailableReason } from '../../stores/packs';
import { bumpCacheCleared, settingsStore, updateSettings } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { proxyDesc, proxyErrorText, said, type ProxyInfo, type Said } from './logic';
import { pageStore, refreshMirrors, setCacheBytes, setProxy, type MirrorUse } from './pageState';
import { Confirm } from '../../components/Confirm';
import { Row } from './Row';

function PackRows() {
  const { t } = useT();
  const { packs, prompt, failed } = useStore(packStore);
  const order = packs.length ? packs.map((p) => p.id) : [...PACK_IDS];
  const pct = prompt && prompt.total > 0 ? Math.min(100, Math.round((prompt.done / prompt.total) * 100)) : 0;
  const download = async (id: string) => {
    const answer = await ensurePack(id);
    if (answer !== 'cancelled' && (id === 'high' || id === 'ultra')) {
      updateSettings({ tier: id, tierRev: settingsStore.get().tierRev + 1 });
    }
  };
  const remove = async (id: string) => {
    await removePack(id).catch(() => {});
    const s = settingsStore.get();
    if (s.tier === id) updateSettings({ tier: null, tierRev: s.tierRev + 1 });
  };
  return (
    <>
      {order.map((id) => {
        const p = packs.find((x) => x.id === id);
        const state = p?.bundled ? 'models.bundled' : p?.installed ? 'models.have' : 'models.none';
        const running = prompt?.phase === 'downloading' && prompt.ids.includes(id);
        // A pack this build cannot get says why in place of a download that must fail.
        const why = unavailableReason(id);
        const desc = `${t(state)} · ${t(`models.desc.${id}`)}${why ? ` · ${t(`models.why.${why}`)}` : ''}`;
        return (
          <Row
            key={id}
            label={t(`models.name.${id}`)}
            desc={desc}
            testId={`pack-${id}`}
            below={
              !p?.installed && ((p?.refused?.length ?? 0) > 0 || failed.includes(id)) ? (
                <>
                  <PackRefusals id={id} />
                  {failed.includes(id) && <PackByHand ids={[id]} testId={`by-hand-${id}`} />}
                </>
              ) : undefined
            }
          >
            {p?.bundled ? undefined : why ? (
              <span className="muted" data-testid={`unavailable-${id}`}>
                {t('models.notHere')}
              </span>
            ) : running ? (
              <button onClick={showPrompt}>{pct}%</button>
            ) : p?.installed ? (
              <button onClick={() => void remove(id)} data-testid={`remove-${id}`}>
                {t('models.remove')}
              </button>
            ) : (
              <button data-testid={`get-${id}`} onClick={() => void download(id)}>
                {t('models.get')}
              </button>
            )}
          </Row>
        );
      })}
    </>
  );
}

function ProxyDialog({ info, onClose }: { info: ProxyInfo; onClose: () => void }) {
  const { t, locale } = useT();
  const [text, setText] = useState(info.manual ?? '');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const save = async (manual: string | null) => {
    setBusy(true);
    try {
      setProxy(await invoke<ProxyInfo>('proxy_set', { manual }));
      onClose();
    } catch (e) {
      setError(proxyErrorText(t, locale, errorText(e)));
    } finally {
      setBusy(false);
    }
  };
  const submit = () => void save(text.trim() ? text.trim() : null);
  return (
    <Modal
      title={t('settings.proxy')}
      onClose={onClose}
      locked={busy}
      testId="proxy-dialog"
      footer={
        <>
          {info.manual && (
            <button disabled={busy} onClick={() => void save(null)}>
              {t('settings.proxyUseSystem')}
            </button>
          )}
          <button onClick={onClose}>{t('organize.cancel')}</button>
          <button className="primary" disabled={busy} onClick={submit}>
            {t('settings.proxySave')}
          </button>
        </>
      }
    >
      <p className="row-desc">{t('settings.proxyHow')}</p>
      <label className="field">
        <span>{t('settings.proxyField')}</span>
        <input
          autoFocus
          value={text}
          placeholder={info.system ?? t('settings.proxyHint')}
          onChange={(e) => (setText(e.target.value), setError(''))}
          onKeyDown={(e) => e.key === 'Enter' && submit()}
        />
      </label>
      {error && (
        <p className="error-text" data-testid="proxy-error">
          {error}
        </p>
      )}
    </Modal>
  );
}

function CacheRow() {
  const { t, locale } = useT();
  const { cacheBytes, visit } = useStore(pageStore);
  const [cleared, setCleared] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => setCleared(false), [visit]);
  const clear = async () => {
    setBusy(true);
    try {
      await invoke('clear_cache', {});
      setCacheBytes(0);
      setCleared(true);
      bumpCacheCleared();
    } catch {
      /* the size stays as it was */
    } finally {
      setBusy(false);
    }
  };
  return (
    <Row label={t('settings.cache')} desc={t('settings.cacheDesc')} testId="cache">
      <span className="num" data-testid="cache-size">
        {cacheBytes === null ? '—' : formatBytes(locale, cacheBytes)}
      </span>
      <button disabled={busy || !cacheBytes} onClick={() => void clear()}>
        {t(cleared ? 'settings.cleared' : 'settings.cacheClear')}
      </button>
    </Row>
  );
}

function MirrorRows() {
  const { t, locale } = useT();
  const { mirrors, visit } = useStore(pageStore);
  const [message, setMessage] = useState<Said | null>(null);
  const [ask, setAsk] = useState<MirrorUse | null>(null);
  useEffect(() => setMessage(null), [visit]);
  if (mirrors.length === 0) return null;
  const clear = async (m: MirrorUse) => {
    try {
      const freed = await invoke<number>('nas_mirror_clear', { id: m.id });
      const bytes = typeof freed === 'number' ? freed : 0;
      setMessage(said((tr, loc) => tr('settings.mirrorCleared', { name: m.name, size: formatBytes(loc, bytes) })));
    } catch (e) {
      const error = errorText(e);
      setMessage(said((tr, loc) => errorMessage(tr, loc, error), true));
    }
    await refreshMirrors();
  };
  return (
    <>
      <Row title label={t('settings.mirror')} desc={message ? message.say(t, locale) : t('settings.mirrorDesc')} testId="mirrors" />
      {mirrors.map((m) => (
        <Row key={m.id} label={m.name} testId={`mirror-${m.id}`}>
          <span className="num">{m.bytes > 0 ? formatBytes(locale, m.bytes) : '—'}</span>
          <button disabled={m.bytes <= 0} onClick={() => setAsk(m)}>
            {t('settings.mirrorClear')}
          </button>
        </Row>
      ))}
      {ask && (
        <Confirm
          title={t('settings.mirrorClearTitle', { name: ask.name })}
          body={t('settings.mirrorClearBody')}
          action={t('settings.mirrorClearAction', { size: formatBytes(locale, ask.bytes) })}
          onClose={() => setAsk(null)}
          onConfirm={() => void clear(ask)}
          testId="confirm-mirror"
        />
      )}
    </>
  );
}

export function DataSection() {
  const { t, locale } = useT();
  const { proxy } = useStore(pageStore);
  const [editProxy, setEditProxy] = useState(false);
  return (
    <section id="sec-data">
      <h2>{t('settings.data')}</h2>
      <div className="card">
        <Row title label={t('models.title')} desc={t('models.titleDesc')} />
        <PackRows />
      </div>
      <div className="card">
        {proxy && (
          <Row label={t('settings.proxy')} desc={proxyDesc(t, locale, proxy)} testId="proxy">
            <button onClick={() => setEditProxy(true)}>{t('settings.proxyEdit')}</button>
          </Row>
        )}
        <CacheRow />
        <MirrorRows />
        <Row label={t('settings.privacy')} desc={t('settings.privacyBody')} />
      </div>
      {editProxy && proxy && <ProxyDialog info={proxy} onClose={() => setEditProxy(false)} />}
    </section>
  );
}
