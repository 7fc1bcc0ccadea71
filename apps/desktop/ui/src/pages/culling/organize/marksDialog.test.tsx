import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from '../../../test/fakeBridge';
import { click, render } from '../../../test/render';

vi.mock('../../../bridge/bridge', async () => ({ ...(await import('../../../test/fakeBridge')).bridgeMock, fileUrl: (p: string) => p, listen: async () => () => {} }));

const { projectsStore, resetProjectsForTests } = await import('../../../stores/projects');
const { writtenMarksStore } = await import('../../../stores/marks');
const { MarksDialog } = await import('./OrganizeDialogs');

const photo = { path: '/s/a.jpg', name: 'a.jpg', thumb: '/t/a.jpg', score: 0.9 };
const decisions = new Map([['/s/a.jpg', { state: 'keep' as const, manual: true }]]);
const before = [{ path: '/s/a.jpg', carrier: 'jpeg', file: '/s/a.jpg', was: null, mtime: 5 }];
const button = (el: HTMLElement, id: string) => el.querySelector(`[data-testid=${id}]`);

beforeEach(() => {
  backend.reset();
  resetProjectsForTests();
  writtenMarksStore.set(new Map());
  projectsStore.set({ ...projectsStore.get(), activeId: 'p1' });
  backend.on('write_marks', () => ({ sidecars: 0, embedded: 1, skipped: [], failed: [], undo: before }));
  backend.on('undo_marks', () => ({ restored: ['/s/a.jpg'], failed: [] }));
});

describe('the marks dialog', () => {
  it('offers to put the files back when opened again after a write', async () => {
    const dialog = () => <MarksDialog decided={[photo]} decisions={decisions} stars={{}} onClose={() => {}} />;
    const first = await render(dialog());
    expect(button(first.el, 'marks-undo')).toBeNull();
    await click(button(first.el, 'marks-go'));
    await vi.waitFor(() => expect(button(first.el, 'marks-result')).not.toBeNull());
    first.unmount();

    const again = await render(dialog());
    await click(button(again.el, 'marks-undo'));
    await vi.waitFor(() => expect(button(again.el, 'marks-undone')).not.toBeNull());
    expect(backend.calls.find((c) => c.cmd === 'undo_marks')!.args).toEqual({ before });
    again.unmount();

    const third = await render(dialog());
    expect(button(third.el, 'marks-undo')).toBeNull();
    third.unmount();
  });
});
