import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backend, deferred, tick } from '../test/fakeBridge';

vi.mock('../bridge/bridge', async () => (await import('../test/fakeBridge')).bridgeMock);

const SW = await import('./shareWait');
const Frame = await import('../stores/frame');
const P = await import('../stores/projects');

const settle = async () => {
  for (let i = 0; i < 6; i++) await tick();
};

// A look whose share answers when `answer` is resolved, its outcome kept as it comes.
function look() {
  const answer = deferred<string[]>();
  backend.on('dropped_folders', () => answer.promise);
  const outcome: { value?: unknown; error?: unknown } = {};
  SW.patientLook<string[]>('dropped_folders', { paths: ['/mnt/nas/a'] }, ['/mnt/nas/a']).then(
    (value) => (outcome.value = value),
    (error: unknown) => (outcome.error = error),
  );
  return { answer, outcome };
}

beforeEach(() => {
  backend.reset();
  backend.on('path_shares', () => ['/mnt/nas']);
  SW.SHARE_WAIT.slowAfterMs = 20;
  SW.shareWaitStore.set(null);
  SW.shareAnsweredStore.set(null);
  P.resetProjectsForTests();
  P.projectsStore.update((s) => ({ ...s, projects: [], activeId: null }));
  Frame.showModule('culling');
});

afterEach(() => vi.unstubAllGlobals());

describe('a look that waits for its share', () => {
  it('asks for a wait beyond its own: it answers the look when the share does', async () => {
    const { answer, outcome } = look();
    expect(backend.calls.map((c) => c.args)).toEqual([{ paths: ['/mnt/nas/a'], wait: true }]);
    await vi.waitFor(() => expect(SW.shareWaitStore.get()?.share).toBe('/mnt/nas'));
    answer.resolve(['/mnt/nas/a']);
    await settle();
    expect([outcome, SW.shareWaitStore.get(), SW.shareAnsweredStore.get()]).toEqual([{ value: ['/mnt/nas/a'] }, null, null]);
  });

  it.each([
    ['another project opened', () => P.projectsStore.update((s) => ({ ...s, activeId: 'local' }))],
    ['the settings opened', () => Frame.openSettingsAt('sec-nas')],
    ['another drag', () => SW.noteDrag()],
  ])('is left unsaid once the user goes on (%s), and its share answering is told until the next move', async (_, move) => {
    const { answer, outcome } = look();
    await vi.waitFor(() => expect(SW.shareWaitStore.get()?.share).toBe('/mnt/nas'));
    move();
    await settle();
    expect([outcome, SW.shareWaitStore.get()]).toEqual([{ error: SW.MOVED_ON }, null]);

    answer.resolve(['/mnt/nas/a']);
    await settle();
    expect([outcome, SW.shareAnsweredStore.get()]).toEqual([{ error: SW.MOVED_ON }, '/mnt/nas']);
    SW.noteDrag();
    expect(SW.shareAnsweredStore.get()).toBeNull();
  });

  it('goes on through what leaves the user where they are: a project changed, the same page shown', async () => {
    P.projectsStore.update((s) => ({ ...s, activeId: 'here' }));
    const { answer, outcome } = look();
    await vi.waitFor(() => expect(SW.shareWaitStore.get()?.share).toBe('/mnt/nas'));
    P.projectsStore.update((s) => ({ ...s, saveError: null, projects: [] }));
    Frame.showModule('culling');
    Frame.toggleSidebar();
    answer.resolve(['/mnt/nas/a']);
    await settle();
    expect(outcome).toEqual({ value: ['/mnt/nas/a'] });
  });

  it('says nothing of a share it had not named yet when the user went on', async () => {
    SW.SHARE_WAIT.slowAfterMs = 60_000;
    const { answer, outcome } = look();
    Frame.showModule('settings');
    answer.resolve(['/mnt/nas/a']);
    await settle();
    expect([outcome, SW.shareAnsweredStore.get(), backend.count('path_shares')]).toEqual([{ error: SW.MOVED_ON }, null, 0]);
  });

  it('tells the share answering after the user stopped waiting, and a new wait takes its place', async () => {
    const { answer, outcome } = look();
    await vi.waitFor(() => expect(SW.shareWaitStore.get()?.share).toBe('/mnt/nas'));
    SW.shareWaitStore.get()!.cancel();
    await settle();
    expect(outcome).toEqual({ error: 'stalled:/mnt/nas' });
    answer.resolve([]);
    await settle();
    expect(SW.shareAnsweredStore.get()).toBe('/mnt/nas');

    look();
    await vi.waitFor(() => expect(SW.shareWaitStore.get()?.share).toBe('/mnt/nas'));
    expect(SW.shareAnsweredStore.get()).toBeNull();
  });
});
