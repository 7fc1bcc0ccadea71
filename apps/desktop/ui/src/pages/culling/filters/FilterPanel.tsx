// The filter panel left of the photos: status, unpaired files, stars, people and scenes, each
// row with the number of photos it would show given the other filters.
import { useMemo, useState, type ReactNode } from 'react';
import { fileUrl } from '../../../bridge/bridge';
import { useT } from '../../../i18n/i18n';
import type { Photo } from '../wall/photo';
import {
  facetCounts,
  faceCrop,
  personEntries,
  sceneEntries,
  STATUS_FILTERS,
  type FilterInput,
  type Filters,
  type PersonEntry,
  type StatusCounts,
} from './filters';
import '../../../styles/inspector.css';

export interface FilterPanelProps {
  phase: 'scanning' | 'done';
  // Every photo of the project (after the analysis) or those delivered so far.
  photos: readonly Photo[];
  decisions: FilterInput['decisions'];
  stars: FilterInput['stars'];
  filters: Filters;
  onFilters: (next: Filters) => void;
  // During the analysis the workspace counts the status itself (the files, not the photos).
  scanningStatus?: StatusCounts;
  sceneTexts: ReadonlyMap<number, string>;
  onOpenGallery: () => void;
  width: number;
}

// A number that rolls in when it changes.
function Count({ n, testId }: { n: number | string; testId?: string }) {
  return (
    <span key={n} className="fp-count rolled" data-testid={testId}>
      {n}
    </span>
  );
}

function Section({ title, active, onClear, children, testId }: { title: string; active: boolean; onClear: () => void; children: ReactNode; testId: string }) {
  const { t } = useT();
  return (
    <section className="fp-section" data-testid={testId}>
      <div className="fp-head">
        <h3>{title}</h3>
        {active && (
          <button className="fp-clear" onClick={onClear}>
            {t('cull.clearFilter')}
          </button>
        )}
      </div>
      {children}
    </section>
  );
}

export function FaceCrop({ entry, size }: { entry: PersonEntry; size: number }) {
  const { photo, box } = entry;
  const c = faceCrop(size, box, photo.width || 1, photo.height || 1);
  return (
    <div className="fp-face" style={{ width: size, height: size }}>
      {photo.thumb && <img src={fileUrl(photo.thumb)} alt="" draggable={false} style={{ width: c.width, height: c.height, left: c.left, top: c.top }} />}
    </div>
  );
}

const PERSON_CELL = 50;
const SCENE_CELL = 100;

export function FilterPanel(props: FilterPanelProps) {
  const { phase, photos, decisions, stars, filters, onFilters, scanningStatus, sceneTexts, onOpenGallery, width } = props;
  const { t } = useT();
  const [allPeople, setAllPeople] = useState(false);
  const scanning = phase === 'scanning';
  const facets = useMemo(() => facetCounts({ photos, decisions, stars }, filters), [photos, decisions, stars, filters]);
  const people = useMemo(() => (scanning ? [] : personEntries(photos)), [scanning, photos]);
  const scenes = useMemo(() => (scanning ? [] : sceneEntries(photos)), [scanning, photos]);
  const status = scanning && scanningStatus ? scanningStatus : facets.status;
  const set = (change: Partial<Filters>) => onFilters({ ...filters, ...change });
  const inner = Math.max(1, width - 24);

  const statusSection = (
    <Section title={t('cull.status')} active={filters.status !== 'all'} onClear={() => set({ status: 'all' })} testId="fp-status">
      {STATUS_FILTERS.map((s) => (
        <button key={s} id={`fp-${s}`} className="fp-row" aria-pressed={filters.status === s} onClick={() => set({ status: s })}>
          <span className={`fp-dot ${s}`} aria-hidden />
          <span className="fp-label">{t(`state.${s}`)}</span>
          <Count n={status[s]} testId={`fp-count-${s}`} />
        </button>
      ))}
    </Section>
  );
  if (scanning) return <aside className="filter-panel" data-testid="filter-panel">{statusSection}</aside>;

  const starRows = [5, 4, 3, 2, 1].filter((n) => facets.exact[n]! > 0 || filters.star === n);
  const personCount = (id: number) => facets.people.get(id) ?? 0;
  const listed = people.filter((p) => personCount(p.id) > 0 || p.id === filters.person);
  const personCols = Math.max(1, Math.floor((inner + 6) / PERSON_CELL));
  const personLimit = personCols * 2;
  const shownPeople = allPeople ? listed : listed.slice(0, personLimit);
  if (!allPeople && filters.person !== null && !shownPeople.some((p) => p.id === filters.person)) {
    const current = listed.find((p) => p.id === filters.person);
    if (current) shownPeople.splice(shownPeople.length - 1, 1, current);
  }

  const sceneCount = (id: number) => facets.scenes.get(id) ?? { count: 0, handled: 0 };
  const liveScenes = scenes.filter((s) => sceneCount(s.id).count > 0 || s.id === filters.scene);
  const sceneCols = Math.max(2, Math.floor((inner + 8) / SCENE_CELL));
  const sceneLimit = sceneCols * (sceneCols >= 4 ? 3 : 2);
  const shownScenes = liveScenes.slice(0, sceneLimit);
  if (filters.scene !== null && !shownScenes.some((s) => s.id === filters.scene)) {
    const current = liveScenes.find((s) => s.id === filters.scene);
    if (current) shownScenes.splice(shownScenes.length - 1, 1, current);
  }

  return (
    <aside className="filter-panel" data-testid="filter-panel">
      {statusSection}
      {(facets.anyPaired || filters.pair) && (
        <Section title={t('cull.files')} active={filters.pair} onClear={() => set({ pair: false })} testId="fp-files">
          <button className="fp-row" role="switch" aria-checked={filters.pair} onClick={() => set({ pair: !filters.pair })}>
            <span className="fp-label">{t('cull.unpaired')}</span>
            <Count n={facets.unpaired} testId="fp-count-unpaired" />
          </button>
        </Section>
      )}
      {(facets.atLeast[1]! > 0 || filters.star !== null) && (
        <Section title={t('stars.label')} active={filters.star !== null} onClear={() => set({ star: null })} testId="fp-stars">
          {starRows.map((n) => (
            <button key={n} className="fp-row" aria-pressed={filters.star === n} title={t('stars.atLeast', { count: n })} onClick={() => set({ star: filters.star === n ? null : n })}>
              <span className="fp-label">
                <span className="fp-stars" aria-hidden>
                  {'★'.repeat(n)}
                </span>{' '}
                <span className="muted">{t('stars.atLeast', { count: n })}</span>
              </span>
              <Count n={facets.atLeast[n]!} testId={`fp-count-stars-${n}`} />
            </button>
          ))}
        </Section>
      )}
      {people.length > 0 && (
        <Section title={t('cull.people')} active={filters.person !== null} onClear={() => set({ person: null })} testId="fp-people">
          {listed.length === 0 ? (
            <p className="muted">{t('cull.noPeopleHere')}</p>
          ) : (
            <div className="fp-people" style={{ gridTemplateColumns: `repeat(${personCols}, 1fr)` }}>
              {shownPeople.map((p) => (
                <button
                  key={p.id}
                  className="fp-person"
                  data-testid="fp-person"
                  aria-pressed={filters.person === p.id}
                  title={t('cull.personCount', { count: personCount(p.id) })}
                  onClick={() => set({ person: filters.person === p.id ? null : p.id })}
                >
                  <FaceCrop entry={p} size={44} />
                  <Count n={personCount(p.id)} />
                </button>
              ))}
            </div>
          )}
          {listed.length > personLimit && (
            <button className="fp-more" onClick={() => setAllPeople(!allPeople)}>
              {allPeople ? t('cull.fewer') : t('cull.morePeople', { count: listed.length })}
            </button>
          )}
        </Section>
      )}
      {liveScenes.length > 1 && (
        <Section title={t('cull.scenes')} active={filters.scene !== null} onClear={() => set({ scene: null })} testId="fp-scenes">
          <div className="fp-scenes" style={{ gridTemplateColumns: `repeat(${sceneCols}, 1fr)` }}>
            {shownScenes.map((s) => {
              const c = sceneCount(s.id);
              const complete = c.count > 0 && c.handled === c.count;
              const text = sceneTexts.get(s.id) ?? (typeof s.cover.kind === 'string' && s.cover.kind ? t(`kind.${s.cover.kind}`) : '');
              return (
                <button
                  key={s.id}
                  className={`fp-scene${complete ? ' complete' : ''}`}
                  data-testid="fp-scene"
                  aria-pressed={filters.scene === s.id}
                  title={text}
                  onClick={() => set({ scene: filters.scene === s.id ? null : s.id })}
                >
                  <div className="fp-cover">
                    {s.cover.thumb && <img src={fileUrl(s.cover.thumb)} alt="" draggable={false} />}
                    <Count n={c.handled > 0 ? `${c.handled}/${c.count}` : c.count} />
                  </div>
                  <span className="fp-scene-text">{text}</span>
                </button>
              );
            })}
          </div>
          {liveScenes.length > shownScenes.length && (
            <button className="fp-more" data-testid="fp-all-scenes" onClick={onOpenGallery}>
              {t('cull.allScenes', { count: liveScenes.length })}
            </button>
          )}
        </Section>
      )}
    </aside>
  );
}
