// Keeps the selection in step with what the workspace shows.
import { useEffect, useRef } from 'react';
import { readSort } from '../wall/photo';
import { keepShown } from '../wall/selection';
import { currentDecisions } from '../workspace/flow';
import { shownList } from '../workspace/shown';
import { live, setSelection, useWorkspace, workspaceStore } from '../workspace/state';

// A change of the status, scene or person filter ends a range in progress: the anchor goes
// and the multi-selection keeps only the photos still shown.
export function SelectionUpkeep() {
  const status = useWorkspace((s) => s.filters.status);
  const scene = useWorkspace((s) => s.filters.scene);
  const person = useWorkspace((s) => s.filters.person);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const s = workspaceStore.get();
    const shown = shownList({
      phase: s.phase,
      photos: s.photos,
      files: s.files,
      arrived: live.arrived,
      decisions: currentDecisions(),
      filters: s.filters,
      selected: s.selection.selected,
      project: s.project,
      sort: readSort(s.project?.sort),
    });
    setSelection(keepShown(s.selection, new Set(shown.paths)));
  }, [status, scene, person]);
  return null;
}
