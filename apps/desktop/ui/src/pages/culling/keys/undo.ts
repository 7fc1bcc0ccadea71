// Undo and redo: the per-project stacks of the user's mark, star and rotation changes, and
// the one page-wide slot that the keyboard and the native menu both reach.
import { openDialogs } from '../../../components/Modal';
import type { Mark } from '../../../stores/projects';

export interface Change<T> {
  path: string;
  prev?: T;
  next?: T;
}

export type UndoRecord =
  | { kind: 'mark'; items: Change<Mark>[]; stars?: Change<number>[] }
  | { kind: 'stars'; items: Change<number>[] }
  | { kind: 'rotate'; path: string; dir: 1 | -1 }
  // Photos moved to the Trash (or a share's recycle folder): undo cannot bring them back, so
  // it says how to instead of reaching past the move to an older, unrelated change. Told once,
  // then gone: there is nothing to redo.
  | { kind: 'trash'; count: number; bins: string[] };

export interface UndoStacks {
  undo: UndoRecord[];
  redo: UndoRecord[];
}

export const STACK_DEPTH = 50;

export const emptyStacks = (): UndoStacks => ({ undo: [], redo: [] });

export function pushRecord(stacks: UndoStacks, record: UndoRecord): void {
  stacks.undo.push(record);
  if (stacks.undo.length > STACK_DEPTH) stacks.undo.splice(0, stacks.undo.length - STACK_DEPTH);
  stacks.redo.length = 0;
}

// Answers whether the record changed anything; a record whose photos are gone does not.
export type ApplyRecord = (record: UndoRecord, way: 'undo' | 'redo') => boolean;

// Takes records off the top until one applies; that one moves to the other stack and the
// ones that no longer apply are dropped. A move to the Trash applies by being told, and
// leaves nothing to redo.
export function step(stacks: UndoStacks, way: 'undo' | 'redo', apply: ApplyRecord): boolean {
  const from = way === 'undo' ? stacks.undo : stacks.redo;
  const to = way === 'undo' ? stacks.redo : stacks.undo;
  for (let r = from.pop(); r; r = from.pop()) {
    if (!apply(r, way)) continue;
    if (r.kind === 'trash') return true;
    to.push(r);
    if (to.length > STACK_DEPTH) to.splice(0, to.length - STACK_DEPTH);
    return true;
  }
  return false;
}

// --- the page-wide slot ---------------------------------------------------------------

export type UndoKind = 'undo' | 'redo';
export interface UndoHandlers {
  undo: () => void;
  redo: () => void;
}

// One key press arrives twice in the window: as a key event and as the menu's item.
export const DEDUPE_MS = 120;

let slot: UndoHandlers | null = null;
const last: Record<UndoKind, number> = { undo: -Infinity, redo: -Infinity };

export function dispatchUndo(kind: UndoKind, now = performance.now()): void {
  const since = now - last[kind];
  if (since >= 0 && since < DEDUPE_MS) return;
  last[kind] = now;
  if (!slot || openDialogs.get() > 0) return;
  slot[kind]();
}

export function resetUndoForTests(): void {
  last.undo = last.redo = -Infinity;
}

// An input, a text area or an editable element keeps its own undo, and typing in it is
// never a workspace key.
export function isTextField(el: EventTarget | Element | null | undefined): boolean {
  if (!el || !(el instanceof Element)) return false;
  const tag = el.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag === 'INPUT') {
    const type = (el as HTMLInputElement).type;
    return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image'].includes(type);
  }
  return el instanceof HTMLElement && (el.isContentEditable || el.closest('[contenteditable]:not([contenteditable="false"])') !== null);
}

// Redo is Ctrl+Shift+Z, and Ctrl+Y as well: the other redo key of Linux programs.
export function undoKeyKind(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>): UndoKind | null {
  if (!(e.metaKey || e.ctrlKey) || e.altKey) return null;
  const key = e.key.toLowerCase();
  if (key === 'z') return e.shiftKey ? 'redo' : 'undo';
  if (key === 'y' && !e.shiftKey) return 'redo';
  return null;
}

export function onUndoKey(e: KeyboardEvent): void {
  const kind = slot ? undoKeyKind(e) : null;
  if (!kind) return;
  if (isTextField(e.target) || isTextField(document.activeElement)) return;
  e.preventDefault();
  dispatchUndo(kind);
}

// The native menu's "undo" and "redo": inside a text field they are the field's own.
export function onUndoMenu(kind: UndoKind): void {
  if (isTextField(document.activeElement)) {
    document.execCommand(kind);
    return;
  }
  dispatchUndo(kind);
}

// Answers the function that removes this registration (and only this one).
export function registerUndo(handlers: UndoHandlers): () => void {
  const mine = { ...handlers };
  if (!slot) window.addEventListener('keydown', onUndoKey);
  slot = mine;
  return () => {
    if (slot !== mine) return;
    slot = null;
    window.removeEventListener('keydown', onUndoKey);
  };
}
