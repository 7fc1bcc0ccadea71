import { Segmented } from '../../components/Segmented';
import { SettingRow } from '../../components/SettingRow';
import { LOCALES, langStore, setLanguage, useT, type LangChoice } from '../../i18n/i18n';
import { settingsStore, updateSettings, type Effects, type Theme } from '../../stores/settings';
import { useStore } from '../../stores/store';

export function GeneralSection() {
  const { t } = useT();
  const settings = useStore(settingsStore);
  const { choice } = useStore(langStore);
  return (
    <section id="general">
      <h2>{t('settings.general')}</h2>
      <SettingRow title={t('settings.language')} desc={t('settings.languageDesc')}>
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
      </SettingRow>
      <SettingRow title={t('settings.theme')} desc={t('settings.themeDesc')}>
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
      </SettingRow>
      <SettingRow title={t('settings.effects')} desc={t('settings.effectsDesc')}>
        <Segmented<Effects>
          label={t('settings.effects')}
          value={settings.effects}
          onChange={(effects) => updateSettings({ effects })}
          choices={[
            { value: 'full', label: t('settings.effectsFull') },
            { value: 'calm', label: t('settings.effectsCalm') },
          ]}
        />
      </SettingRow>
    </section>
  );
}
