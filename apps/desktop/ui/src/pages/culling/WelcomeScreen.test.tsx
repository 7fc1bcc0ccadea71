import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from '../../test/fakeBridge';
import { click, render } from '../../test/render';

vi.mock('../../bridge/bridge', async () => (await import('../../test/fakeBridge')).bridgeMock);

const P = await import('../../stores/projects');
const { WelcomeScreen } = await import('./CullWorkspace');

beforeEach(() => {
  backend.reset();
  P.resetProjectsForTests();
});

describe('the sample photos on the welcome screen', () => {
  it('say that the data disk had no room for them, naming its folder, and open once there is', async () => {
    backend.on('samples_folder', () => {
      throw 'space:/home/u/.local/share/com.zephlin.app/samples: 1200000:4096';
    });
    const view = await render(<WelcomeScreen />);
    const button = [...view.el.querySelectorAll('button')].find((b) => b.textContent === 'Try the sample photos');
    await click(button!);
    expect(view.el.querySelector('[data-testid=samples-failed]')?.textContent).toBe(
      'Not enough disk space in /home/u/.local/share/com.zephlin.app/samples: 1.2 MB is needed and only 4 kB is free. Make some room and try again.',
    );
    backend.on('samples_folder', () => '/data/samples');
    await click(button!);
    expect(view.el.querySelector('[data-testid=samples-failed]')).toBeNull();
    expect(P.projectsStore.get().projects.some((p) => p.folders[0] === '/data/samples')).toBe(true);
    view.unmount();
  });
});
