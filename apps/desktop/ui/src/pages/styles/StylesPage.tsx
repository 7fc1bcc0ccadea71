// The styles module: every taste style with its meter, found by name or by the projects
// using it, and the ways to create, learn, clear and delete them. It returns to the page it
// was opened from.
import { useEffect, useMemo, useState } from 'react';
import { Segmented } from '../../components/Segmented';
import { useT } from '../../i18n/i18n';
import { frameStore, showModule } from '../../stores/frame';
import { pickFolder } from '../../stores/picker';
import { projectsStore, type Project } from '../../stores/projects';
import { useStore } from '../../stores/store';
import { createStyle, createdAt, displayName, learnFromFolder, refreshStyles, stylesStore, type StyleInfo } from '../../stores/styles';
import { StyleCard } from './StyleCard';
import { ConfirmStyle, NewStyleDialog, type Ask } from './StyleDialogs';
import '../../styles/projects.css';

export type StyleSort = 'name' | 'recent' | 'usage';

// Project names by the style that judges them (a project without one follows the default).
export function usage(styles: StyleInfo[], projects: Project[]): Map<string, string[]> {
  const def = styles.find((s) => s.is_default)?.id ?? 'default';
  const out = new Map<string, string[]>();
  for (const p of projects) {
    if (p.trashed !== undefined) continue;
    const id = p.style ?? def;
    out.set(id, [...(out.get(id) ?? []), p.name]);
  }
  return out;
}

export function orderStyles(styles: StyleInfo[], sort: StyleSort, used: Map<string, string[]>, fallback: string, locale: string): StyleInfo[] {
  const collator = new Intl.Collator(locale);
  const name = (s: StyleInfo) => displayName(s, fallback);
  const byName = (a: StyleInfo, b: StyleInfo) => collator.compare(name(a), name(b));
  const rest = styles.filter((s) => !s.is_default);
  rest.sort((a, b) => {
    if (sort === 'recent') return (createdAt(b.id) ?? 0) - (createdAt(a.id) ?? 0);
    if (sort === 'usage') return (used.get(b.id)?.length ?? 0) - (used.get(a.id)?.length ?? 0) || byName(a, b);
    return byName(a, b);
  });
  return [...styles.filter((s) => s.is_default), ...rest];
}

export function StylesPage() {
  const { t, locale } = useT();
  const { stylesOrigin, module } = useStore(frameStore);
  const styles = useStore(stylesStore);
  const { projects } = useStore(projectsStore);
  const [query, setQuery] = useState('');
  const [sort, setSort] = useState<StyleSort>('name');
  const [learning, setLearning] = useState<{ id: string; share: number } | null>(null);
  const [failed, setFailed] = useState<Map<string, string>>(new Map());
  const [creating, setCreating] = useState(false);
  const [ask, setAsk] = useState<Ask | null>(null);
  useEffect(() => {
    if (module === 'styles') void refreshStyles();
  }, [module]);
  const used = useMemo(() => usage(styles, projects), [styles, projects]);
  const fallback = t('styles.defaultName');
  const q = query.trim().toLowerCase();
  const shown = orderStyles(styles, sort, used, fallback, locale).filter(
    (s) => !q || displayName(s, fallback).toLowerCase().includes(q) || (used.get(s.id) ?? []).some((n) => n.toLowerCase().includes(q)),
  );

  const learn = async (id: string) => {
    const dir = await pickFolder(t('styles.fromFolderPick'));
    if (!dir) return;
    setLearning({ id, share: 0 });
    const style = styles.find((s) => s.id === id);
    const error = await learnFromFolder(dir, style?.is_default ? undefined : id, (share) => setLearning({ id, share }));
    setLearning(null);
    setFailed((f) => {
      const next = new Map(f);
      if (error === null) next.delete(id);
      else next.set(id, error);
      return next;
    });
  };

  return (
    <div className="page styles-page" data-testid="styles">
      <div className="home-head">
        <button className="link" onClick={() => showModule(stylesOrigin)}>
          {`‹ ${t(stylesOrigin === 'settings' ? 'styles.backToSettings' : 'styles.backToProjects')}`}
        </button>
      </div>
      <div className="home-head">
        <h1>
          {t('styles.title')} <span className="muted count">{t('styles.count', { count: styles.length })}</span>
        </h1>
        <button className="primary" onClick={() => setCreating(true)}>{`+ ${t('styles.new')}`}</button>
      </div>
      <p className="muted">{t('styles.pageDesc')}</p>
      {styles.length > 1 && (
        <div className="home-head">
          <label className="styles-search">
            <input type="search" value={query} placeholder={t('styles.search')} onChange={(e) => setQuery(e.target.value)} />
            {q && <span className="muted">{shown.length}</span>}
          </label>
          <Segmented<StyleSort>
            label={t('styles.sortAria')}
            value={sort}
            onChange={setSort}
            choices={[
              { value: 'name', label: t('styles.sortName') },
              { value: 'recent', label: t('styles.sortRecent') },
              { value: 'usage', label: t('styles.sortUsage') },
            ]}
          />
        </div>
      )}
      {q && shown.length === 0 ? (
        <div className="empty-state small">
          <h2>{t('styles.searchNone', { query: query.trim() })}</h2>
          <p className="muted">{t('styles.searchNoneBody')}</p>
        </div>
      ) : (
        <div className="style-grid">
          {shown.map((s, i) => (
            <StyleCard
              key={s.id}
              style={s}
              index={i}
              users={used.get(s.id) ?? []}
              learning={learning?.id === s.id ? learning.share : null}
              busy={learning !== null}
              failed={failed.get(s.id) ?? null}
              onLearn={() => void learn(s.id)}
              onClear={() => setAsk({ kind: 'clear', style: s, users: used.get(s.id) ?? [] })}
              onDelete={() => setAsk({ kind: 'delete', style: s, users: used.get(s.id) ?? [] })}
            />
          ))}
        </div>
      )}
      {creating && (
        <NewStyleDialog
          onClose={() => setCreating(false)}
          onCreate={async (name, andLearn) => {
            const id = await createStyle(name);
            if (id && andLearn) await learn(id);
          }}
        />
      )}
      {ask && <ConfirmStyle ask={ask} onClose={() => setAsk(null)} />}
    </div>
  );
}
