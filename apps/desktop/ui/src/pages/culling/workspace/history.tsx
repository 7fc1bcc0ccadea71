// What an undo or redo says: the photos it changed where the user could not see them, and,
// for a move to the Trash, that undo cannot bring those photos back and how to.
import { useEffect } from 'react';
import { useT, type Translate } from '../../../i18n/i18n';
import { createStore, useStore } from '../../../stores/store';
import type { Mark } from '../../../stores/projects';
import type { UndoRecord } from '../keys/undo';

// Names given in full before the rest are counted.
const NAMED = 3;

const baseName = (path: string) => path.slice(path.lastIndexOf('/') + 1);

// One photo and what it is now.
function entry(t: Translate, way: 'undo' | 'redo', record: UndoRecord, path: string, name: string): string {
  const now = <T,>(c: { prev?: T; next?: T } | undefined) => (c ? (way === 'undo' ? c.prev : c.next) : undefined);
  switch (record.kind) {
    case 'mark': {
      const item = record.items.find((c) => c.path === path);
      if (!item) break;
      const state: Mark | undefined = now(item);
      return `${name} → ${state ? t(`mark.${state}`) : t('cull.outNoMark')}`;
    }
    case 'stars': {
      const n: number | undefined = now(record.items.find((c) => c.path === path));
      return `${name} → ${n ? t('stars.set', { count: n }) : t('cull.outNoStars')}`;
    }
    default:
      break;
  }
  return name;
}

export function historyText(t: Translate, way: 'undo' | 'redo', record: UndoRecord, unseen: readonly string[], nameOf: (path: string) => string | undefined): string {
  if (record.kind === 'trash') {
    return record.bins.length > 0
      ? t('cull.undoTrashShare', { count: record.count, where: record.bins.join(' · ') })
      : t('cull.undoTrash', { count: record.count });
  }
  const named = unseen.slice(0, NAMED).map((p) => entry(t, way, record, p, nameOf(p) ?? baseName(p)));
  if (unseen.length > NAMED) named.push(t('cull.outMore', { n: unseen.length - NAMED }));
  return t(way === 'undo' ? 'cull.undoneOut' : 'cull.redoneOut', { list: named.join(' · ') });
}

// The latest notice; a new one replaces it. `at` tells two equal texts apart.
interface Notice {
  way: 'undo' | 'redo';
  record: UndoRecord;
  unseen: readonly string[];
  names: Readonly<Record<string, string>>;
  at: number;
}

export const historyNotice = createStore<Notice | null>(null);
let counter = 0;

export function tellHistory(way: 'undo' | 'redo', record: UndoRecord, unseen: readonly string[], nameOf: (path: string) => string | undefined): void {
  const names: Record<string, string> = {};
  for (const p of unseen) {
    const n = nameOf(p);
    if (n) names[p] = n;
  }
  historyNotice.set({ way, record, unseen, names, at: ++counter });
}

export const clearHistoryNotice = () => historyNotice.set(null);

// Long enough to read the Trash's two sentences.
const SHOWN_MS = 9000;

export function HistoryNotice() {
  const { t } = useT();
  const notice = useStore(historyNotice);
  useEffect(() => {
    if (!notice) return undefined;
    const id = setTimeout(() => {
      if (historyNotice.get() === notice) clearHistoryNotice();
    }, SHOWN_MS);
    return () => clearTimeout(id);
  }, [notice]);
  if (!notice) return null;
  return (
    <div className="toast history-notice" role="status" data-testid="history-notice">
      <span data-testid="history-text">{historyText(t, notice.way, notice.record, notice.unseen, (p) => notice.names[p])}</span>
      <button onClick={clearHistoryNotice} aria-label={t('viewer.close')}>
        ✕
      </button>
    </div>
  );
}
