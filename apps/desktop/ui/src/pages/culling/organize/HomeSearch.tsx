// The search of the projects home: one field over every project that takes part, its hits
// under it, and a picked hit opening its project with that photo selected.
import { useRef } from 'react';
import { fileUrl } from '../../../bridge/bridge';
import { useT } from '../../../i18n/i18n';
import { projectsStore, setActive } from '../../../stores/projects';
import { useStore } from '../../../stores/store';
import { SearchBox } from './SearchBox';
import { pendingPick, projectOfHit, searchScope, useSearch } from './search';
import '../../../styles/organize.css';

export function HomeSearch() {
  const { t } = useT();
  const { projects } = useStore(projectsStore);
  const scope = searchScope(null, projects);
  const search = useSearch(scope, true, null);
  const field = useRef<HTMLInputElement>(null);
  if (!search.status?.available || scope.length === 0) return null;
  const pick = (path: string) => {
    const project = projectOfHit(path, projects);
    if (!project) return;
    pendingPick.set({ projectId: project.id, path });
    search.setQuery('');
    setActive(project.id);
  };
  return (
    <div className="home-search">
      <SearchBox
        query={search.query}
        setQuery={search.setQuery}
        field={field}
        placeholder={t('search.globalPlaceholder')}
        progress={search.progress}
        count={search.hits?.length ?? null}
        onActivate={() => void search.activate()}
        wide
      />
      {search.hits && search.query.trim() && (
        <div className="home-hits" data-testid="home-hits">
          {search.hits.length === 0 ? (
            <p className="muted">{t('search.none', { q: search.query.trim() })}</p>
          ) : (
            search.hits.slice(0, 60).map((h) => (
              <button key={h.path} className="home-hit" title={h.name} onClick={() => pick(h.path)} data-testid="home-hit">
                {h.thumb && <img src={fileUrl(h.thumb)} alt="" />}
                <span>{h.name}</span>
              </button>
            ))
          )}
        </div>
      )}
    </div>
  );
}
