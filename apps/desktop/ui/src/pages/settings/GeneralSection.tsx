import { Segmented } from '../../components/Segmented';
import { LOCALES, langStore, setLanguage, useT, type LangChoice } from '../../i18n/i18n';
import { settingsStore, updateSettings, type Effects, type Theme } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { Row, Switch } from './Row';

export function GeneralSection() {
  const { t } = useT();
  const settings = useStore(settingsStore);
  const { choice } = useStore(langStore);
  return (
    <section id="sec-general">
      <h2>{t('settings.general')}</h2>
      <div className="card">
        <Row label={t('settings.language')}>
          <select
            aria-label={t('settings.language')}
            data-testid="language"
            value={choice}
            onChange={(e) => setLanguage(e.target.value as LangChoice)}
          >
            <option value="system">{t('nav.systemLang')}</option>
            {LOCALES.map((l) => (
              <option key={l.code} value={l.code}>
                {l.label}
              </option>
            ))}
          </select>
        </Row>
        <Row label={t('settings.theme')}>
          <Segmented<Theme>
            label={t('settings.theme')}
            value={settings.theme}
            onChange={(theme) => updateSettings({ theme })}
            choices={[
              { value: 'system', label: t('nav.systemLang') },
              { value: 'light', label: t('settings.light') },
              { value: 'dark', label: t('settings.dark') },
            ]}
          />
        </Row>
        <Row label={t('settings.autoAdvance')}>
          <Switch label={t('settings.autoAdvance')} checked={settings.autoAdvance} onChange={(autoAdvance) => updateSettings({ autoAdvance })} />
        </Row>
        <Row label={t('settings.effects')}>
          <Segmented<Effects>
            label={t('settings.effects')}
            value={settings.effects}
            onChange={(effects) => updateSettings({ effects })}
            choices={[
              { value: 'full', label: t('settings.effectsFull') },
              { value: 'calm', label: t('settings.effectsCalm') },
            ]}
          />
        </Row>
      </div>
    </section>
  );
}
