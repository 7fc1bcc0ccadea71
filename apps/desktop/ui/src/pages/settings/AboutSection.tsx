import { useEffect, useMemo, useState } from 'react';
import logo from '../../assets/logo.png';
import { invoke, openUrl, saveDialog } from '../../bridge/bridge';
import { Modal } from '../../components/Modal';
import { NotesView } from '../../components/NotesView';
import { useT } from '../../i18n/i18n';
import { errorMessage, errorText } from '../../lib/errors';
import { formatBytes } from '../../lib/format';
import { notesFor, parseNotes, summary } from '../../stores/notes';
import { saveUnsaved } from '../../stores/projects';
import { settingsStore, updateSettings } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { checkUpdate, installUpdate, restartForUpdate, updatesAvailable, updateStore } from '../../stores/updates';
import { aboutLinks } from './links';
import { diagnosticsName, said, type Said } from './logic';
import { pageStore } from './pageState';
import { Row, Switch } from './Row';

function statusKey(status: string, known: boolean, available: boolean | null): string {
  if (available === false) return 'settings.updateUnavailable';
  if (status === 'latest') return 'settings.updateLatest';
  if (status === 'failed') return 'settings.updateFailed';
  if (status === 'ready') return 'settings.updateReady';
  if (known) return 'settings.updateFound';
  return 'settings.updateIdle';
}

function VersionRow() {
  const { t, locale } = useT();
  const u = useStore(updateStore);
  const { version } = useStore(pageStore);
  const [full, setFull] = useState(false);
  const blocks = useMemo(() => (u.info ? parseNotes(notesFor(locale, u.info.notes)) : []), [u.info, locale]);
  const known = !!u.info && u.status !== 'latest' && u.status !== 'failed';
  const busy = u.status === 'checking' || u.status === 'downloading' || u.status === 'installing';
  const moving = u.status === 'downloading' || u.status === 'installing';
  const installable = known && (u.status === 'found' || u.status === 'error');
  const sizes = u.total ? `${formatBytes(locale, u.done)} / ${formatBytes(locale, u.total)}` : formatBytes(locale, u.done);
  const vars = { version: u.info?.version ?? '', current: u.info?.current ?? version };
  return (
    <Row
      label={t('settings.version')}
      desc={
        <span data-testid="update-status">
          <span className={u.status === 'failed' ? 'error-text' : undefined}>{t(statusKey(u.status, known, u.available), vars)}</span>
        </span>
      }
      below={
        known && u.status !== 'ready' ? (
          <div className="update-more">
            {blocks.length > 0 && (
              <div data-testid="update-notes">
                <h4>{t('settings.updateNotes')}</h4>
                <ul>
                  {summary(blocks).map((s, i) => (
                    <li key={i}>{s}</li>
                  ))}
                </ul>
              </div>
            )}
            {moving ? (
              <div data-testid="update-progress">
                <div className="progress">
                  <div style={{ width: `${u.total ? Math.min(100, (u.done / u.total) * 100) : 100}%` }} />
                </div>
                <span className="muted">
                  {t(u.status === 'installing' ? 'settings.updateInstalling' : 'settings.updateDownloadingShort')} {sizes}
                </span>
              </div>
            ) : (
              <div className="row-buttons">
                {u.status === 'error' && <span className="error-text">{t('settings.updateError', { error: u.error })}</span>}
                <button className="primary" onClick={() => void installUpdate()} data-testid="update-install">
                  {t('settings.updateInstall')}
                </button>
                {blocks.length > 0 && (
                  <button className="link" onClick={() => setFull(true)}>
                    {t('settings.updateNotesMore')}
                  </button>
                )}
              </div>
            )}
            {full && (
              <Modal
                title={t('settings.updateNotesTitle', { version: u.info?.version ?? '' })}
                onClose={() => setFull(false)}
                testId="notes-dialog"
                footer={
                  <>
                    <button onClick={() => setFull(false)}>{t('settings.updateNotesClose')}</button>
                    {installable && (
                      <button className="primary" onClick={() => (setFull(false), void installUpdate())}>
                        {t('settings.updateInstall')}
                      </button>
                    )}
                  </>
                }
              >
                <NotesView blocks={blocks} />
              </Modal>
            )}
          </div>
        ) : undefined
      }
    >
      <span className="num" data-testid="version">
        v{version} (1)
      </span>
      {u.available === false ? null : u.status === 'ready' ? (
        <button className="primary" onClick={() => void restartForUpdate(saveUnsaved)} data-testid="update-restart">
          {t('settings.updateRestart')}
        </button>
      ) : (
        <button
          disabled={busy || u.cooldown}
          title={u.cooldown && !busy ? t('settings.updateCooldownTip') : undefined}
          onClick={() => void checkUpdate(false)}
          data-testid="update-check"
        >
          {u.status === 'checking' ? t('settings.updateChecking') : u.cooldown ? t('settings.updateJustChecked') : t('settings.updateCheck')}
        </button>
      )}
    </Row>
  );
}

function DiagnosticsRow() {
  const { t, locale } = useT();
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<(Said & { path?: string }) | null>(null);
  const run = async () => {
    const out = await saveDialog({ title: t('settings.diagPick'), defaultPath: diagnosticsName(new Date()), filters: [{ name: 'Text', extensions: ['txt'] }] }).catch(() => null);
    if (!out) return;
    setBusy(true);
    try {
      const answer = await invoke<unknown>('diagnostics_export', { out });
      const path = typeof answer === 'string' && answer ? answer : out;
      setResult({ ...said((tr) => tr('settings.diagDone', { path })), path });
    } catch (e) {
      const error = errorText(e);
      setResult(said((tr, loc) => tr('settings.diagFailed', { error: errorMessage(tr, loc, error) }), true));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Row
      label={t('settings.diag')}
      desc={result ? <span className={result.error ? 'error-text' : undefined}>{result.say(t, locale)}</span> : t('settings.diagDesc')}
      info={<p>{t('settings.diagInfo')}</p>}
      testId="diagnostics"
    >
      {result?.path && (
        <button onClick={() => void invoke('reveal', { path: result.path }).catch(() => {})}>{t('organize.showInFinder')}</button>
      )}
      <button disabled={busy} onClick={() => void run()} data-testid="diag-export">
        {t(busy ? 'settings.diagBusy' : 'settings.diagBtn')}
      </button>
    </Row>
  );
}

export function AboutSection() {
  const { t, locale } = useT();
  const { autoUpdate } = useStore(settingsStore);
  const { available } = useStore(updateStore);
  const links = aboutLinks(locale);
  useEffect(() => void updatesAvailable(), []);
  const open = (url: string) =>
    void openUrl(url).catch(() => {
      window.open(url, '_blank', 'noopener');
    });
  return (
    <section id="sec-about">
      <h2>{t('settings.about')}</h2>
      <div className="card">
        <div className="about-head">
          <img src={logo} alt="" width={48} height={48} />
          <div>
            <div className="about-name">
              {t('brand.name')}
              {locale !== 'en' && <span className="brand-latin"> {t('brand.latin')}</span>}
            </div>
            <div className="muted">{t('brand.tagline')}</div>
            <div className="row-desc">{t('settings.aboutIntro')}</div>
          </div>
        </div>
        {links.map((l) => (
          <Row key={l.key} label={t(`settings.${l.key}`)} desc={l.desc ? t(`settings.${l.desc}`) : undefined}>
            <button className="link" onClick={() => open(l.url)} aria-label={t(`settings.${l.key}`)}>
              ↗
            </button>
          </Row>
        ))}
      </div>
      <div className="card">
        <VersionRow />
        {available !== false && (
          <Row label={t('settings.autoUpdate')}>
            <Switch label={t('settings.autoUpdate')} checked={autoUpdate} onChange={(v) => updateSettings({ autoUpdate: v })} />
          </Row>
        )}
        <DiagnosticsRow />
      </div>
    </section>
  );
}
