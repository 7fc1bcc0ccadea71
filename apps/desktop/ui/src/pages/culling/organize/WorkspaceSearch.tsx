// The open project's search box in the workspace's toolbar (shown once the project is
// analysed): its hits, merged with the scenes whose texts name the query, narrow the lists.
import { useEffect, useMemo } from 'react';
import { useT } from '../../../i18n/i18n';
import { useStore } from '../../../stores/store';
import { sceneTextStore } from '../filters/sceneTexts';
import { useWorkspace } from '../workspace/state';
import { SearchBox } from './SearchBox';
import { mergeSceneMatches, searchScope, useSearch } from './search';
import { searchField, searchStore } from './searchState';

export function WorkspaceSearch() {
  const { t } = useT();
  const phase = useWorkspace((s) => s.phase);
  const project = useWorkspace((s) => s.project);
  const photos = useWorkspace((s) => s.photos);
  const texts = useStore(sceneTextStore).texts;
  const done = phase === 'done';
  const folders = project?.folders;
  const takesPart = project?.search !== false;
  const dirs = useMemo(() => (done && project ? searchScope(project, []) : []), [done, folders, takesPart]); // eslint-disable-line react-hooks/exhaustive-deps
  const search = useSearch(dirs, done, project?.id ?? null);
  const { query, hits } = search;
  const paths = useMemo(() => (hits ? mergeSceneMatches(query, hits, photos, texts) : null), [query, hits, photos, texts]);
  useEffect(() => {
    searchStore.set({ query: query.trim(), paths });
  }, [query, paths]);
  useEffect(() => () => searchStore.set({ query: '', paths: null }), []);
  if (!done || !project || !takesPart) return null;
  return (
    <SearchBox
      query={query}
      setQuery={search.setQuery}
      field={searchField}
      placeholder={t('search.placeholder')}
      progress={search.progress}
      count={paths ? paths.length : null}
      onActivate={() => void search.activate()}
    />
  );
}

// The nothing-found block of a search that leaves no photo.
export function SearchNone({ query }: { query: string }) {
  const { t } = useT();
  return (
    <div className="empty-state small search-none" data-testid="search-none">
      <div>
        <p>{t('search.none', { q: query })}</p>
        <p className="muted">{t('search.noneHint')}</p>
      </div>
    </div>
  );
}
