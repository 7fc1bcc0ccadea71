// The sidebar: window drag strip, brand, the module list, the background download and the
// settings entry.
import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import logo from '../assets/logo.png';
import { startDragging } from '../bridge/bridge';
import { Ring } from '../components/Ring';
import { useT } from '../i18n/i18n';
import { frameStore, showModule, toggleSidebar, type Module } from '../stores/frame';
import { packStore, showPrompt } from '../stores/packs';
import { clearActiveProject } from '../stores/projects';
import { useStore } from '../stores/store';

function BackgroundDownload() {
  const { t } = useT();
  const { prompt } = useStore(packStore);
  if (!prompt || !prompt.hidden) return null;
  const fraction = prompt.total > 0 ? prompt.done / prompt.total : 0;
  const pct = Math.min(100, Math.round(fraction * 100));
  return (
    <button className="bg-download" onClick={showPrompt} data-testid="bg-download">
      <Ring fraction={fraction} />
      <span>{t('models.backgroundNav', { pct })}</span>
    </button>
  );
}

function NavItem({ id, current, onChoose, children }: { id: Module; current: Module; onChoose: (m: Module) => void; children: ReactNode }) {
  const active = id === current;
  return (
    <button
      className={active ? 'nav-item active' : 'nav-item'}
      data-nav={id}
      aria-current={active ? 'page' : undefined}
      onClick={() => onChoose(id)}
    >
      {children}
    </button>
  );
}

// One highlight for the whole sidebar that slides to the active entry.
function useHighlight(module: Module) {
  const nav = useRef<HTMLElement>(null);
  const [top, setTop] = useState<number | null>(null);
  useLayoutEffect(() => {
    const place = () => {
      const item = nav.current?.querySelector<HTMLElement>(`[data-nav="${module}"]`);
      const box = nav.current?.getBoundingClientRect();
      const at = item?.getBoundingClientRect();
      setTop(item && box && at ? at.top - box.top : null);
    };
    place();
    window.addEventListener('resize', place);
    return () => window.removeEventListener('resize', place);
  }, [module]);
  return { nav, top };
}

export function SidebarToggle() {
  const { t } = useT();
  const { sidebarHidden } = useStore(frameStore);
  const label = t(sidebarHidden ? 'nav.expand' : 'nav.collapse');
  return (
    <button className="sidebar-toggle" aria-label={label} title={`${label} (Ctrl+Alt+S)`} onClick={toggleSidebar}>
      ☰
    </button>
  );
}

export function Sidebar() {
  const { t, locale } = useT();
  const { module, sidebarHidden } = useStore(frameStore);
  const { nav, top } = useHighlight(module);
  const choose = (m: Module) => {
    // Choosing the cull module again goes back to the projects home.
    if (m === 'culling' && module === 'culling') clearActiveProject();
    showModule(m);
  };
  return (
    <nav ref={nav} className={sidebarHidden ? 'sidebar collapsed' : 'sidebar'} aria-hidden={sidebarHidden} data-testid="sidebar">
      {top !== null && <div className="nav-highlight" style={{ transform: `translateY(${top}px)` }} />}
      <div className="drag-strip" onMouseDown={() => void startDragging().catch(() => {})} />
      <div className="brand">
        <img src={logo} alt="" />
        <div>
          <div className="brand-name">{t('brand.name')}</div>
          {locale !== 'en' && <div className="brand-latin">{t('brand.latin')}</div>}
        </div>
      </div>
      <div className="nav-group">{t('nav.group')}</div>
      <div className="nav-list">
        <NavItem id="culling" current={module} onChoose={choose}>
          {t('nav.cull')}
        </NavItem>
      </div>
      <BackgroundDownload />
      <div className="sidebar-spacer" />
      <div className="privacy">{t('nav.privacy')}</div>
      <div className="sidebar-foot nav-list">
        <NavItem id="settings" current={module} onChoose={choose}>
          <span>{t('settings.title')}</span>
          <span className="nav-key">Ctrl+,</span>
        </NavItem>
      </div>
    </nav>
  );
}
