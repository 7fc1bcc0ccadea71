import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from '../../test/fakeBridge';
import { click, render } from '../../test/render';

vi.mock('../../bridge/bridge', async () => (await import('../../test/fakeBridge')).bridgeMock);

const P = await import('../../stores/projects');
const W = await import('./workspace/state');
const { ErrorLines } = await import('./CullWorkspace');

const lines = (el: HTMLElement) => [...el.querySelectorAll('[data-testid]')].map((e) => e.getAttribute('data-testid'));

async function load(text: string) {
  backend.on('projects_load', () => text).on('projects_quarantine', () => '/d/projects.json.corrupt-1');
  await P.loadProjects();
}

beforeEach(() => {
  backend.reset();
  P.resetProjectsForTests();
  W.patchWorkspace({ error: null, offline: null });
});

describe('the projects file lines of the open project', () => {
  it('tell that the file was set aside until closed, and stay off where the home says it itself', async () => {
    await load('{"projects": [');
    const open = await render(<ErrorLines />);
    const notice = open.el.querySelector('[data-testid=load-corrupt]');
    expect(notice?.textContent).toMatch(/^The projects file could not be read; it was set aside \(projects\.json\.corrupt-…\)/);
    await click(notice!.querySelector('button'));
    expect(lines(open.el)).toEqual([]);
    open.unmount();
    const home = await render(<ErrorLines projectFile={false} />);
    expect(lines(home.el)).toEqual([]);
    home.unmount();
  });

  it('say nothing of a file that was read, and show a flow error beside the set-aside notice', async () => {
    await load(JSON.stringify({ projects: [], activeId: null }));
    const view = await render(<ErrorLines />);
    expect(lines(view.el)).toEqual([]);
    view.unmount();
    P.resetProjectsForTests();
    await load('not json');
    W.patchWorkspace({ error: 'cull.emptyFolder' });
    const both = await render(<ErrorLines />);
    expect(lines(both.el)).toEqual(['error-line', 'load-corrupt']);
    both.unmount();
  });
});
