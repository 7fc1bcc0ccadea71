import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from '../../test/fakeBridge';
import { render } from '../../test/render';
import type { Project } from '../../stores/projects';
import type { Photo } from '../culling/wall/photo';

vi.mock('../../bridge/bridge', async () => (await import('../../test/fakeBridge')).bridgeMock);

const P = await import('../../stores/projects');
const W = await import('../culling/workspace/state');
const { pickFromHome, usePendingPick } = await import('./HomeScreen');

const proj = (id: string): Project => ({ id, name: id, folders: [`/p/${id}`], overrides: {}, keepRatio: 0.3, count: 2, updated: 1 });
const photo = (path: string) => ({ path }) as Photo;
const selected = () => W.workspaceStore.get().selection.selected;

function Probe() {
  usePendingPick();
  return null;
}

beforeEach(async () => {
  backend.reset();
  P.resetProjectsForTests();
  backend.on('projects_save', () => null).on('projects_load', () => JSON.stringify({ projects: [proj('a'), proj('b')], activeId: null }));
  await P.loadProjects();
  W.patchWorkspace({ project: null, phase: 'idle', photos: [] });
  W.selectPath(null);
});

describe('a photo picked on the home', () => {
  it('opens its project and is selected once the analysed list holds it', async () => {
    const view = await render(<Probe />);
    pickFromHome('a', '/p/a/2.jpg');
    expect(P.projectsStore.get().activeId).toBe('a');
    await act(async () => W.patchWorkspace({ project: proj('a'), phase: 'probing' }));
    expect(selected()).toBeNull();
    await act(async () => W.patchWorkspace({ phase: 'done', photos: [photo('/p/a/1.jpg'), photo('/p/a/2.jpg')] }));
    expect(selected()).toBe('/p/a/2.jpg');
    // Spent: a later analysis of the same project selects nothing by itself.
    await act(async () => W.selectPath(null));
    await act(async () => W.patchWorkspace({ photos: [photo('/p/a/2.jpg')] }));
    expect(selected()).toBeNull();
    view.unmount();
  });

  it('is dropped when another project opens first, or when the photo is gone', async () => {
    const view = await render(<Probe />);
    pickFromHome('a', '/p/a/2.jpg');
    await act(async () => W.patchWorkspace({ project: proj('b'), phase: 'done', photos: [photo('/p/a/2.jpg')] }));
    await act(async () => W.patchWorkspace({ project: proj('a'), phase: 'done', photos: [photo('/p/a/2.jpg')] }));
    expect(selected()).toBeNull();
    pickFromHome('a', '/p/a/9.jpg');
    await act(async () => W.patchWorkspace({ project: { ...proj('a') }, phase: 'done', photos: [photo('/p/a/1.jpg')] }));
    expect(selected()).toBeNull();
    view.unmount();
  });
});
