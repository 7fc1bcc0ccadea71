import { useMemo } from 'react';
import appConfig from '../../../../config/app-config.json';
import { NotesView } from '../../components/NotesView';
import { SettingRow } from '../../components/SettingRow';
import { useT } from '../../i18n/i18n';
import { notesFor, parseNotes } from '../../stores/notes';
import { settingsStore, updateSettings } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { checkUpdate, installUpdate, restartForUpdate, updateStore } from '../../stores/updates';
import { flushProjects } from '../../stores/projects';

function UpdateLine() {
  const { t } = useT();
  const u = useStore(updateStore);
  const pct = u.total ? Math.min(100, Math.round((u.done / u.total) * 100)) : 0;
  switch (u.status) {
    case 'checking':
      return <span>{t('settings.updateChecking')}</span>;
    case 'latest':
      return <span>{t('settings.updateLatest')}</span>;
    case 'failed':
      return <span className="error-text">{t('settings.updateFailed')}</span>;
    case 'found':
      return <span>{t('settings.updateFound', { version: u.info?.version ?? '', current: u.info?.current ?? '' })}</span>;
    case 'downloading':
      return <span>{t('settings.updateDownloading', { pct })}</span>;
    case 'installing':
      return <span>{t('settings.updateInstalling')}</span>;
    case 'ready':
      return <span>{t('settings.updateReady', { version: u.info?.version ?? '' })}</span>;
    case 'error':
      return <span className="error-text">{t('settings.updateError', { error: u.error })}</span>;
    default:
      return <span className="muted">{t('settings.updateIdle')}</span>;
  }
}

export function AboutSection() {
  const { t, locale } = useT();
  const u = useStore(updateStore);
  const { autoUpdate } = useStore(settingsStore);
  const blocks = useMemo(() => (u.info ? parseNotes(notesFor(locale, u.info.notes)) : []), [u.info, locale]);
  const busy = ['checking', 'downloading', 'installing', 'ready'].includes(u.status);
  return (
    <section id="about">
      <h2>{t('settings.about')}</h2>
      <p className="row-desc">{t('settings.aboutIntro')}</p>
      <div className="row">
        <span className="num">{t('settings.aboutVersion', { version: appConfig.version })}</span>
        <button disabled={busy || u.cooldown} onClick={() => void checkUpdate(false)} data-testid="update-check">
          {u.cooldown && !busy ? t('settings.updateJustChecked') : t('settings.updateCheck')}
        </button>
      </div>
      <div className="row" data-testid="update-status">
        <UpdateLine />
        {(u.status === 'found' || u.status === 'error') && (
          <button className="primary" onClick={() => void installUpdate()}>
            {t('settings.updateInstall')}
          </button>
        )}
        {u.status === 'ready' && (
          <button className="primary" onClick={() => void restartForUpdate(flushProjects)}>
            {t('settings.updateRestart')}
          </button>
        )}
      </div>
      {blocks.length > 0 && (
        <div data-testid="update-notes">
          <h3>{t('settings.updateNotes')}</h3>
          <NotesView blocks={blocks} />
        </div>
      )}
      <SettingRow title={t('settings.autoUpdate')} desc={t('settings.autoUpdateDesc')}>
        <input
          type="checkbox"
          aria-label={t('settings.autoUpdate')}
          checked={autoUpdate}
          onChange={(e) => updateSettings({ autoUpdate: e.target.checked })}
        />
      </SettingRow>
    </section>
  );
}
