// The settings module: its sections, and scrolling to the one asked for.
import { useEffect, useRef } from 'react';
import { useT } from '../../i18n/i18n';
import { frameStore } from '../../stores/frame';
import { useStore } from '../../stores/store';
import { AboutSection } from './AboutSection';
import { GeneralSection } from './GeneralSection';
import { ModelsSection } from './ModelsSection';

export function SettingsPage() {
  const { t } = useT();
  const { section, module } = useStore(frameStore);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (module !== 'settings' || !section) return;
    root.current?.querySelector(`#${CSS.escape(section.id)}`)?.scrollIntoView({ block: 'start' });
  }, [section, module]);
  return (
    <div className="page" ref={root} data-testid="settings">
      <h1>{t('settings.title')}</h1>
      <GeneralSection />
      <ModelsSection />
      <AboutSection />
    </div>
  );
}
