// The workspace's keys over the wall: moving the selection, the marking keys, digits for
// stars, turning a photo, the viewer and the shortcut sheet. Undo and redo go through the
// page-wide slot of undo.ts instead.
import { openDialogs } from '../../../components/Modal';
import { selectByPointer, type Selection } from '../wall/selection';
import { markingActionOfKey, type Keymap } from './keymap';
import type { MarkOps } from './marks';
import { isTextField } from './undo';

export interface WallSteps {
  rowStep(key: string, n: number, pass?: (key: string) => boolean): string | null;
  pageStep(key: string, dir: 1 | -1, pass?: (key: string) => boolean): string | null;
}

export interface KeyContext {
  active: boolean;
  hasProject: boolean;
  phase: string;
  layout: string;
  viewerOpen: boolean;
  selection: Selection;
  nav: readonly string[];
  wall: WallSteps | null;
  ops: Pick<MarkOps, 'markAndMove' | 'rateTargets' | 'rotate' | 'targets'>;
  select(next: Selection): void;
  openViewer?(path: string): void;
  helpOpen: boolean;
  setHelp(open: boolean): void;
  focusSearch?(): void;
  keymap?: Keymap;
}

const plain = (e: KeyboardEvent) => !e.metaKey && !e.ctrlKey && !e.altKey;
const command = (e: KeyboardEvent) => (e.metaKey || e.ctrlKey) && !e.altKey;

function moveTo(ctx: KeyContext, path: string | null | undefined, extend: boolean): void {
  if (path === null || path === undefined) return;
  ctx.select(extend ? selectByPointer(ctx.selection, path, 'range', ctx.nav) : { selected: path, multi: new Set(), anchor: path });
}

// Up, down, page up, page down, home and end over the wall's rows.
function wallMove(ctx: KeyContext, key: string, extend: boolean): boolean {
  const { nav, selection, wall } = ctx;
  if (nav.length === 0) return true;
  const first = nav[0]!;
  const last = nav[nav.length - 1]!;
  if (key === 'Home') return moveTo(ctx, first, extend), true;
  if (key === 'End') return moveTo(ctx, last, extend), true;
  const down = key === 'ArrowDown' || key === 'PageDown';
  const current = selection.selected;
  if (current === null || !nav.includes(current)) return moveTo(ctx, down ? first : last, extend), true;
  // While an analysis runs only photos already analysed can be chosen.
  const pass = ctx.phase === 'scanning' ? (k: string) => nav.includes(k) : undefined;
  if (key === 'ArrowDown' || key === 'ArrowUp') {
    moveTo(ctx, wall?.rowStep(current, down ? 1 : -1, pass), extend);
    return true;
  }
  const to = wall?.pageStep(current, down ? 1 : -1, pass) ?? null;
  moveTo(ctx, to ?? (down ? last : first), extend);
  return true;
}

// Answers whether the key was the workspace's (its default is then prevented).
export function handleWorkspaceKey(e: KeyboardEvent, ctx: KeyContext): boolean {
  if (!ctx.active || openDialogs.get() > 0) return false;
  if (isTextField(e.target) || isTextField(document.activeElement)) return false;
  if (command(e) && e.key.toLowerCase() === 'f') {
    if (ctx.hasProject && ctx.phase !== 'done') return false;
    ctx.focusSearch?.();
    return !!ctx.focusSearch;
  }
  if (!ctx.hasProject || ctx.viewerOpen || (ctx.phase !== 'scanning' && ctx.phase !== 'done')) return false;
  if (command(e) && e.key.toLowerCase() === 'z') return false;
  if (command(e) && (e.key === ']' || e.key === '[')) {
    const path = ctx.selection.selected;
    if (path !== null) void ctx.ops.rotate(path, e.key === ']' ? 1 : -1);
    return true;
  }
  if (plain(e) && (e.key === '?' || (e.key === '/' && e.shiftKey))) {
    ctx.setHelp(!ctx.helpOpen);
    return true;
  }
  if (e.key === 'Escape' && ctx.helpOpen) {
    ctx.setHelp(false);
    return true;
  }
  const compare = ctx.phase === 'done' && ctx.layout === 'compare';
  const marking = markingActionOfKey(e, ctx.keymap);
  // The compare view answers its own arrows and marking keys.
  if (compare && (marking || e.key === 'ArrowLeft' || e.key === 'ArrowRight')) return false;
  if (e.key === 'Escape') {
    if (ctx.selection.multi.size === 0) return false;
    ctx.select({ ...ctx.selection, multi: new Set() });
    return true;
  }
  if (!plain(e)) return false;
  if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
    const { nav, selection } = ctx;
    if (nav.length === 0) return true;
    const i = selection.selected === null ? -1 : nav.indexOf(selection.selected);
    const to = i < 0 ? nav[0] : nav[Math.min(nav.length - 1, Math.max(0, i + (e.key === 'ArrowRight' ? 1 : -1)))];
    moveTo(ctx, to, e.shiftKey);
    return true;
  }
  if (['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End'].includes(e.key)) {
    if (ctx.phase !== 'scanning' && ctx.layout !== 'justified' && ctx.layout !== 'grid') return false;
    return wallMove(ctx, e.key, e.shiftKey);
  }
  if (e.key === ' ') {
    if (ctx.selection.selected === null || !ctx.openViewer) return false;
    ctx.openViewer(ctx.selection.selected);
    return true;
  }
  if (marking) {
    ctx.ops.markAndMove(ctx.ops.targets(), marking);
    return true;
  }
  if (e.key.length === 1 && e.key >= '0' && e.key <= '5') {
    ctx.ops.rateTargets(Number(e.key));
    return true;
  }
  return false;
}
