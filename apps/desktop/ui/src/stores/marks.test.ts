import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from '../test/fakeBridge';

vi.mock('../bridge/bridge', async () => (await import('../test/fakeBridge')).bridgeMock);

const { projectsStore, resetProjectsForTests } = await import('./projects');
const M = await import('./marks');

const before = (path: string, was: string | null) => ({ path, carrier: 'jpeg', file: path, was, mtime: 1 });
const answer = (undo: unknown[]) => ({ sidecars: 0, embedded: undo.length, skipped: [], failed: [], undo });
const item = { path: '/a.jpg', state: 'keep' as const, score: 0.8, stars: null };
const open = (activeId: string | null) => projectsStore.set({ ...projectsStore.get(), activeId });

beforeEach(() => {
  backend.reset();
  resetProjectsForTests();
  M.writtenMarksStore.set(new Map());
  open('p1');
});

describe('marks written into the files', () => {
  it('can be undone after the dialog is gone, newest write first, until the user leaves the project', async () => {
    let n = 0;
    backend.on('write_marks', () => answer([before('/a.jpg', n++ === 0 ? null : 'UEFDSzE=')]));
    backend.on('undo_marks', ({ before: b }) => ({ restored: (b as { path: string }[]).map((r) => r.path), failed: [] }));
    await M.writeMarks('p1', [item], true, true);
    await M.writeMarks('p1', [item], true, false);
    expect(backend.calls[0]!.args).toEqual({ items: [item], stars: true, labels: true });
    expect(M.canUndoWrittenMarks('p1')).toBe(true);
    await M.undoWrittenMarks('p1');
    await M.undoWrittenMarks('p1');
    expect(backend.calls.filter((c) => c.cmd === 'undo_marks').map((c) => c.args.before)).toEqual([[before('/a.jpg', 'UEFDSzE=')], [before('/a.jpg', null)]]);
    expect(M.canUndoWrittenMarks('p1')).toBe(false);

    await M.writeMarks('p1', [item], true, true);
    open('p2');
    expect(M.canUndoWrittenMarks('p1')).toBe(false);
  });

  it('keeps a step whose undo call failed, and keeps nothing for a write that changed nothing', async () => {
    backend.on('write_marks', () => answer([before('/a.jpg', null)]));
    backend.on('undo_marks', () => Promise.reject('disk gone'));
    await M.writeMarks('p1', [item], true, true);
    expect(await M.undoWrittenMarks('p1')).toEqual({ restored: [], failed: ['/a.jpg'], error: 'disk gone' });
    expect(M.canUndoWrittenMarks('p1')).toBe(true);
    backend.on('write_marks', () => answer([]));
    await M.writeMarks('p3', [item], true, true);
    expect(M.canUndoWrittenMarks('p3')).toBe(false);
  });
});
