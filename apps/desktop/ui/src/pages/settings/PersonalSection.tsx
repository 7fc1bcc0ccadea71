import { useEffect, useState } from 'react';
import { LearnMeter } from '../../components/LearnMeter';
import { invoke } from '../../bridge/bridge';
import { countPhrases, useT } from '../../i18n/i18n';
import { openStyles } from '../../stores/frame';
import { pickSystemFolder } from '../../stores/picker';
import { lastPart } from '../../stores/projects';
import { settingsStore, updateSettings } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { bumpStyleRevision, learnFailure, learnFromFolder, type PrefsInfo } from '../../stores/styles';
import { FailureDetail } from '../styles/FailureDetail';
import { markKeyLabels } from './keyLabels';
import { pageStore, refreshPrefs, setPrefs } from './pageState';
import { Confirm } from '../../components/Confirm';
import { Row, Switch } from './Row';

export function PersonalSection() {
  const { t } = useT();
  const settings = useStore(settingsStore);
  const { prefs, visit } = useStore(pageStore);
  const [learning, setLearning] = useState<number | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [confirm, setConfirm] = useState(false);
  const [wasReset, setWasReset] = useState(false);
  useEffect(() => {
    setWasReset(false);
    setFailed(null);
  }, [visit]);

  const keys = markKeyLabels(settings.keymap);
  const status =
    !prefs || prefs.labels === 0
      ? t('settings.learnNone', keys)
      : t('settings.learnedFrom', { count: prefs.labels, k: prefs.keeps });

  const learnFolder = async () => {
    const dir = await pickSystemFolder(t('styles.fromFolderPick'));
    if (!dir) return;
    setFailed(null);
    setLearning(0);
    const error = await learnFromFolder(dir, undefined, (share) => setLearning(share));
    setLearning(null);
    if (error === null) await refreshPrefs();
    else setFailed(error);
  };

  const failure = failed !== null ? learnFailure(t, failed) : null;
  const fromDesc = failure
    ? failure.text
    : prefs && prefs.refs > 0
      ? `${t('settings.refsLearned', { count: prefs.refs })}${prefs.refs_from ? ` · ${lastPart(prefs.refs_from)}` : ''}`
      : t('styles.fromFolderDesc');

  const reset = async () => {
    try {
      const next = await invoke<PrefsInfo>('prefs_reset', {});
      setPrefs(next && typeof next === 'object' ? next : null);
      setWasReset(true);
      bumpStyleRevision();
    } catch {
      await refreshPrefs();
    }
  };

  return (
    <section id="sec-personal">
      <h2>{t('settings.personal')}</h2>
      <div className="card">
        <Row
          label={t('settings.learn')}
          desc={t('settings.learnShort')}
          info={
            <>
              <p>{t('settings.learnDesc')}</p>
              <p className="muted" data-testid="learn-status">
                {status}
              </p>
            </>
          }
          below={prefs ? <LearnMeter info={prefs} /> : undefined}
        >
          <Switch label={t('settings.learn')} checked={settings.learn} onChange={(learn) => updateSettings({ learn })} />
        </Row>
        <Row
          label={t('styles.fromFolder')}
          desc={fromDesc}
          below={failure?.detail ? <FailureDetail text={failure.detail} /> : undefined}
          testId="learn-folder"
        >
          <button disabled={learning !== null} onClick={() => void learnFolder()}>
            {learning !== null ? t('styles.learning', { pct: Math.round(learning * 100) }) : t('styles.chooseFolder')}
          </button>
        </Row>
        <Row label={t('styles.title')} desc={t('styles.desc')}>
          <button className="link" onClick={() => openStyles('settings')}>
            {t('settings.manageStyles')}
          </button>
        </Row>
        {prefs && prefs.labels + prefs.refs > 0 && (
          <Row label={t('settings.learnReset')} desc={t('settings.learnResetDesc', { count: prefs.labels + prefs.refs })} testId="reset-taste">
            <button className="danger" onClick={() => setConfirm(true)}>
              {t(wasReset ? 'settings.learnResetDone' : 'settings.learnResetOpen')}
            </button>
          </Row>
        )}
      </div>
      {confirm && prefs && (
        <Confirm
          title={t('settings.learnResetTitle')}
          body={t('settings.learnResetBody', countPhrases(t, { labels: ['styles.choices', prefs.labels], refs: ['styles.refPhotos', prefs.refs] }))}
          action={t('settings.learnResetAction')}
          onClose={() => setConfirm(false)}
          onConfirm={() => void reset()}
          testId="confirm-reset-taste"
        />
      )}
    </section>
  );
}
