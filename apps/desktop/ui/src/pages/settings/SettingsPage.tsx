// The settings module: eight sections in one scrolling column with a navigation list beside
// it. Each activation refreshes what the sections show; the workspace may ask for a section
// by its element id.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useT } from '../../i18n/i18n';
import { frameStore } from '../../stores/frame';
import { useStore } from '../../stores/store';
import { AboutSection } from './AboutSection';
import { AnalysisSection } from './AnalysisSection';
import { BackupSection } from './BackupSection';
import { DataSection } from './DataSection';
import { GeneralSection } from './GeneralSection';
import { KeysSection } from './KeysSection';
import { activeSection, SECTIONS } from './logic';
import { NasSection } from './NasSection';
import { activateSettings } from './pageState';
import { PersonalSection } from './PersonalSection';
import '../../styles/settings.css';
import '../../styles/projects.css';

export function SettingsPage() {
  const { t } = useT();
  const { section, module } = useStore(frameStore);
  const scroller = useRef<HTMLDivElement>(null);
  const column = useRef<HTMLDivElement>(null);
  const [lit, setLit] = useState(0);
  const [tail, setTail] = useState(0);
  const shown = module === 'settings';

  useEffect(() => {
    if (shown) void activateSettings();
  }, [shown]);

  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const top = el.getBoundingClientRect().top;
    const tops = SECTIONS.map(([id]) => (el.querySelector(`#${id}`)?.getBoundingClientRect().top ?? 0) - top);
    setLit(activeSection(tops, el.scrollTop, el.clientHeight, el.scrollHeight));
  }, []);

  // Room below the last section, so that every section, however short, can scroll up to the
  // top and be the one lit; without it the last short sections never reach the top.
  useEffect(() => {
    const el = scroller.current;
    const col = column.current;
    if (!shown || !el || !col || typeof ResizeObserver === 'undefined') return;
    const measure = () => {
      const last = col.querySelector(`#${SECTIONS[SECTIONS.length - 1]![0]}`);
      if (!last) return;
      const rest = col.getBoundingClientRect().bottom - last.getBoundingClientRect().top;
      setTail(Math.max(0, Math.floor(el.clientHeight - rest)));
    };
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    watch.observe(col);
    measure();
    return () => watch.disconnect();
  }, [shown]);

  useEffect(() => {
    if (!shown || !section) return;
    const target = document.getElementById(section.id);
    if (target && scroller.current?.contains(target)) target.scrollIntoView({ block: 'start' });
    onScroll();
  }, [section, shown, onScroll]);

  return (
    <div className="settings-page" data-testid="settings">
      <nav className="settings-nav" aria-label={t('settings.title')}>
        <h1>{t('settings.title')}</h1>
        {SECTIONS.map(([id, key], i) => (
          <button
            key={id}
            className={i === lit ? 'settings-nav-item active' : 'settings-nav-item'}
            aria-current={i === lit ? 'true' : undefined}
            onClick={() => scroller.current?.querySelector(`#${id}`)?.scrollIntoView({ behavior: 'smooth', block: 'start' })}
          >
            {t(`settings.${key}`)}
          </button>
        ))}
      </nav>
      <div className="settings-scroll" ref={scroller} onScroll={onScroll}>
        <div className="settings-column" ref={column}>
          <GeneralSection />
          <KeysSection active={shown} />
          <AnalysisSection />
          <PersonalSection />
          <DataSection />
          <BackupSection />
          <NasSection />
          <AboutSection />
        </div>
        <div className="settings-tail" style={{ height: tail }} aria-hidden="true" />
      </div>
    </div>
  );
}
