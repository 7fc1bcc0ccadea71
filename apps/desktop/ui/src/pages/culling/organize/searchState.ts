// The search of the open project as the workspace's lists read it: the paths of the result in
// their order (none while no query has a result), the query it answers and the field that
// Command-F focuses.
import { createStore } from '../../../stores/store';

export interface SearchResult {
  query: string;
  paths: readonly string[] | null;
}

export const searchStore = createStore<SearchResult>({ query: '', paths: null });

export const searchField: { current: HTMLInputElement | null } = { current: null };

// The field Command-F focuses: the workspace's while a project is open, otherwise the
// projects home's (shown only once its index can answer).
export function shownSearchField(): HTMLInputElement | null {
  return searchField.current ?? document.querySelector<HTMLInputElement>('[data-testid=search-field]');
}

export function focusSearch(): boolean {
  const field = shownSearchField();
  field?.focus({ preventScroll: true });
  return !!field;
}

// Keeps the photos of the result, in the result's order.
export function narrowBySearch<T extends { path: string }>(list: readonly T[], paths: readonly string[] | null): T[] {
  if (!paths) return list.slice();
  const at = new Map(paths.map((p, i) => [p, i]));
  return list.filter((x) => at.has(x.path)).sort((a, b) => at.get(a.path)! - at.get(b.path)!);
}
