// The toolbar's view controls: the filter panel toggle, the view menu with the layouts and
// (after the analysis) the sorts, and the inspector toggle.
import { useEffect, useRef, useState } from 'react';
import { useT } from '../../../i18n/i18n';
import { toggleInspector } from '../../../stores/frame';
import { updateProject } from '../../../stores/projects';
import { panelStore, toggleFilterPanel } from '../filters/panelState';
import { useStore } from '../../../stores/store';
import { readSort, SORT_ORDERS } from '../wall/photo';
import { LAYOUTS, setLayout, shownLayout, useWorkspace } from './state';

const ICONS: Record<string, string> = { justified: '▤', grid: '▦', single: '▢', compare: '◫' };

export function ViewControls() {
  const { t } = useT();
  const phase = useWorkspace((s) => s.phase);
  const project = useWorkspace((s) => s.project);
  const layout = useWorkspace(shownLayout);
  const selected = useWorkspace((s) => s.selection.selected);
  const { filterPanel } = useStore(panelStore);
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const down = (e: PointerEvent) => !box.current?.contains(e.target as Node) && setOpen(false);
    const key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      setOpen(false);
    };
    window.addEventListener('pointerdown', down);
    window.addEventListener('keydown', key, true);
    return () => {
      window.removeEventListener('pointerdown', down);
      window.removeEventListener('keydown', key, true);
    };
  }, [open]);
  if (!project || (phase !== 'done' && phase !== 'scanning')) return null;
  const layouts = phase === 'done' ? LAYOUTS : LAYOUTS.slice(0, 2);
  const sort = readSort(project.sort);
  return (
    <>
      <button className={filterPanel ? 'icon on' : 'icon'} aria-pressed={filterPanel} title={t('cull.filters')} aria-label={t('cull.filters')} onClick={() => toggleFilterPanel(layout === 'justified' || layout === 'grid')}>
        ☰
      </button>
      <div className="view-menu" ref={box}>
        <button title={t('cull.viewMenu')} aria-expanded={open} onClick={() => setOpen((o) => !o)} data-testid="view-menu">
          <span aria-hidden>{ICONS[layout]}</span> {t(`cull.layout.${layout}`)}
        </button>
        {open && (
          <div className="view-menu-panel" role="menu">
            <div className="view-menu-head">{t('cull.layoutAria')}</div>
            {layouts.map((l) => (
              <button
                key={l}
                role="menuitemradio"
                aria-checked={l === layout}
                onClick={() => {
                  setLayout(l);
                  setOpen(false);
                }}
              >
                <span aria-hidden>{ICONS[l]}</span> {t(`cull.layout.${l}`)}
              </button>
            ))}
            {phase === 'done' && (
              <>
                <div className="view-menu-head">{t('cull.sortAria')}</div>
                {SORT_ORDERS.map((v) => (
                  <button
                    key={v}
                    role="menuitemradio"
                    aria-checked={v === sort}
                    onClick={() => {
                      updateProject(project.id, { sort: v });
                      setOpen(false);
                    }}
                  >
                    {t(`cull.sort.${v}`)}
                  </button>
                ))}
              </>
            )}
          </div>
        )}
      </div>
      {selected !== null && layout !== 'compare' && (
        <button className="icon" title={t('cull.inspector')} aria-label={t('cull.inspector')} onClick={toggleInspector}>
          ◧
        </button>
      )}
    </>
  );
}
