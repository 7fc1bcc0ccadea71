// Marks written into the photo files (XMP inside a JPEG, or a sidecar beside a RAW file) and
// the way back. A write changes the user's originals, so the records that put them back are
// kept with the project until the user leaves it, not only while the dialog that wrote them
// is open. Each write is one step back; the newest goes first, so that undoing every step
// leaves each file as it was before the first write.
import { invoke } from '../bridge/bridge';
import { errorText } from '../lib/errors';
import { projectsStore, type Mark } from './projects';
import { createStore } from './store';

export interface MarkWriteItem {
  path: string;
  state: Mark;
  score: number;
  stars: number | null;
}

export interface Before {
  path: string;
  carrier: string;
  file: string;
  was: string | null;
  mtime: number;
}

export interface MarksResult {
  sidecars: number;
  embedded: number;
  skipped: string[];
  failed: { path: string; error: string }[];
  undo: Before[];
}

export interface RestoreResult {
  restored: string[];
  failed: string[];
}

// Per project id: the undo list of every write still to be undone, oldest first.
export const writtenMarksStore = createStore<ReadonlyMap<string, readonly Before[][]>>(new Map());

let watching = false;
function watchProjectChanges(): void {
  if (watching) return;
  watching = true;
  let active = projectsStore.get().activeId;
  projectsStore.subscribe(() => {
    const next = projectsStore.get().activeId;
    if (next === active) return;
    const left = active;
    active = next;
    if (left === null || !writtenMarksStore.get().has(left)) return;
    const kept = new Map(writtenMarksStore.get());
    kept.delete(left);
    writtenMarksStore.set(kept);
  });
}

export async function writeMarks(projectId: string, items: readonly MarkWriteItem[], stars: boolean, labels: boolean): Promise<MarksResult> {
  watchProjectChanges();
  const result = await invoke<MarksResult>('write_marks', { items, stars, labels });
  if (result.undo.length > 0) {
    const all = new Map(writtenMarksStore.get());
    all.set(projectId, [...(all.get(projectId) ?? []), result.undo]);
    writtenMarksStore.set(all);
  }
  return result;
}

export function canUndoWrittenMarks(projectId: string): boolean {
  return (writtenMarksStore.get().get(projectId)?.length ?? 0) > 0;
}

// Puts back the files of the newest write. A failed call counts every record as failed and
// keeps the step, so it can be tried again.
export async function undoWrittenMarks(projectId: string): Promise<RestoreResult & { error?: string }> {
  const steps = writtenMarksStore.get().get(projectId) ?? [];
  const before = steps.at(-1);
  if (!before) return { restored: [], failed: [] };
  let result: RestoreResult;
  try {
    result = await invoke<RestoreResult>('undo_marks', { before });
  } catch (e) {
    return { restored: [], failed: before.map((b) => b.path), error: errorText(e) };
  }
  const all = new Map(writtenMarksStore.get());
  const rest = (all.get(projectId) ?? []).filter((s) => s !== before);
  if (rest.length > 0) all.set(projectId, rest);
  else all.delete(projectId);
  writtenMarksStore.set(all);
  return result;
}
