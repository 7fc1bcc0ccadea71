import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backend, deferred, tick } from '../../../test/fakeBridge';

vi.mock('../../../bridge/bridge', async () => (await import('../../../test/fakeBridge')).bridgeMock);

const P = await import('../../../stores/projects');
const S = await import('../../../stores/settings');
const Packs = await import('../../../stores/packs');
const Styles = await import('../../../stores/styles');
const Nas = await import('../../../stores/nas');
const Unlisted = await import('../../../stores/unlisted');
const F = await import('./flow');
const W = await import('./state');
const SW = await import('../../../lib/shareWait');

const photo = (path: string, score = 0.5, extra: Record<string, unknown> = {}) => ({ path, name: path, thumb: `${path}.t`, width: 3, height: 2, score, group: 0, scene: 0, taken_at: null, ...extra });
const files = (paths: string[], cached = false) => paths.map((path) => ({ path, width: 3, height: 2, cached }));
const doc = (projects: unknown[], activeId: string | null) => JSON.stringify({ projects, activeId });
const proj = (id: string, extra: Record<string, unknown> = {}) => ({ id, name: id.toUpperCase(), folders: [`/p/${id}`], overrides: {}, keepRatio: 0.3, count: 0, updated: 1, ...extra });
const ws = () => W.workspaceStore.get();
const calls = (cmd: string) => backend.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const settle = async () => {
  for (let i = 0; i < 6; i++) await tick();
};

let stop: () => void = () => {};

async function boot(projects: unknown[], activeId: string | null) {
  backend.on('projects_load', () => doc(projects, activeId));
  await P.loadProjects();
  stop = F.startWorkspace();
  await settle();
}

beforeEach(() => {
  backend.reset();
  SW.SHARE_WAIT.slowAfterMs = 20;
  W.unansweredShares.set(new Map());
  P.resetProjectsForTests();
  Packs.resetPacksForTests();
  Nas.resetNasForTests();
  F.resetWorkspaceForTests();
  localStorage.clear();
  S.settingsStore.set(structuredClone(S.DEFAULT_SETTINGS));
  vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => setTimeout(() => f(0), 0) as unknown as number);
  backend
    .on('projects_save', () => null)
    .on('nas_ensure', () => [])
    .on('scan_cancel', () => null)
    .on('machine_info', () => ({ memory_gb: 8, cores: 8 }))
    .on('packs_status', () => ['standard', 'eyes', 'faces'].map((id) => ({ id, installed: true, bundled: false, bytes: 0 })))
    .on('decide_photos', () => ({ rev: 1, paths: ['/p/a/1', '/p/a/2'], states: 'kx', manual: [] }));
});

afterEach(() => {
  stop();
  vi.unstubAllGlobals();
});

describe('the probe', () => {
  it.each([
    ['an empty folder', { files: [], bytes: 0, uncached: 0 }, [], 'cull.emptyFolder'],
    ['a NAS switched off', { files: files(['x']), bytes: 1, uncached: 1 }, [{ id: 'n', name: 'Attic', enabled: false, connected: false, error: null }, { id: 'm', name: 'Den', enabled: false, connected: false, error: null }], 'cull.nasDisabled'],
    ['a NAS out of reach without a mirror', { files: [], bytes: 0, uncached: 0, offline: true }, [{ id: 'n', name: 'Attic', enabled: true, connected: false, error: 'auth: wrong password' }], 'cull.nasOffline'],
  ])('stops idle with %s', async (_, answer, nas, error) => {
    backend.on('probe_folder', () => answer).on('nas_ensure', () => nas);
    await boot([proj('a')], 'a');
    expect(ws().phase).toBe('idle');
    expect(ws().error).toBe(error);
    if (error === 'cull.nasDisabled') expect(ws().nasNames).toBe('Attic, Den');
    if (error === 'cull.nasOffline') expect(ws().offline).toEqual({ names: 'Attic', error: 'auth: wrong password' });
  });

  it('tells the folders that could not be read, and not an empty folder, with or without photos beside them', async () => {
    const closed = { path: '/p/a', reason: 'denied' };
    backend.on('probe_folder', () => ({ files: [], bytes: 0, uncached: 0, offline: false, unlisted: [closed] }));
    await boot([proj('a', { count: 5 }), proj('b')], 'a');
    expect(ws().phase).toBe('idle');
    expect(ws().error).toBeNull();
    expect(ws().unlisted).toEqual([closed]);
    // Nothing is made of photos it could not see: the project keeps its count.
    expect(P.projectsStore.get().projects[0]!.count).toBe(5);

    const inner = { path: '/p/b/private', reason: 'io' };
    backend.on('probe_folder', () => ({ files: files(['/p/b/1']), bytes: 1, uncached: 1, unlisted: [inner] }));
    P.setActive('b');
    await settle();
    expect(ws().phase).toBe('ready');
    expect(ws().unlisted).toEqual([inner]);
    // The home's cards hear of both.
    expect([...Unlisted.seenUnlisted.get()]).toEqual([
      ['a', [closed]],
      ['b', [inner]],
    ]);
  });

  // A probe that waits on a share says so after a few seconds and takes the share's answer
  // whenever it comes, unless the user stopped waiting; its card meanwhile knows of it.
  it.each([
    ['takes the late answer', false],
    ['drops it once the user stopped waiting', true],
  ])('on a slow share %s', async (_, stopped) => {
    const answer = deferred<unknown>();
    backend.on('probe_folder', () => answer.promise).on('path_shares', () => ['/mnt/nas']);
    await boot([proj('a', { folders: ['/mnt/nas/a'] })], 'a');
    expect([ws().phase, ws().error, ws().project?.id]).toEqual(['probing', null, 'a']);
    await vi.waitFor(() => expect(ws().shareWait?.share).toBe('/mnt/nas'));
    expect(calls('path_shares')).toEqual([{ paths: ['/mnt/nas/a'] }]);
    expect(W.unansweredShares.get()).toEqual(new Map([['a', '/mnt/nas']]));
    if (stopped) ws().shareWait!.cancel();
    await settle();
    answer.resolve({ files: files(['/mnt/nas/a/1']), bytes: 1, uncached: 1 });
    await settle();
    expect(ws().shareWait).toBeNull();
    if (stopped) {
      expect([ws().phase, ws().error]).toEqual(['idle', 'stalled:/mnt/nas']);
      expect(W.unansweredShares.get().get('a')).toBe('/mnt/nas');
    } else {
      expect([ws().phase, ws().error]).toEqual(['ready', null]);
      expect(W.unansweredShares.get().size).toBe(0);
    }
  });

  it('says nothing of a folder on this machine', async () => {
    backend.on('probe_folder', () => new Promise(() => {})).on('path_shares', () => []);
    await boot([proj('a')], 'a');
    await vi.waitFor(() => expect(calls('path_shares')).toHaveLength(1));
    await settle();
    expect(ws().shareWait).toBeNull();
    expect(W.unansweredShares.get().size).toBe(0);
  });

  it('takes back the line while the probe tells of its progress, and says it again once the share falls silent', async () => {
    backend.on('probe_folder', () => new Promise(() => {})).on('path_shares', () => ['/mnt/nas']);
    await boot([proj('a', { folders: ['/mnt/nas/a'] })], 'a');
    await vi.waitFor(() => expect(ws().shareWait?.share).toBe('/mnt/nas'));
    const first = ws().shareWait!;
    backend.emit('probe-progress', { done: 0, total: 10 });
    expect(ws().shareWait).toBeNull();
    // Silent again after the listing: told again, counted from the progress, the share not asked again.
    await vi.waitFor(() => expect(ws().shareWait?.share).toBe('/mnt/nas'));
    expect(ws().shareWait!.since).toBeGreaterThanOrEqual(first.since);
    expect(ws().shareWait).not.toBe(first);
    expect(calls('path_shares')).toHaveLength(1);
    ws().shareWait!.cancel();
    await settle();
    expect([ws().phase, ws().error, ws().shareWait]).toEqual(['idle', 'stalled:/mnt/nas', null]);
  });

  it('counts the photos on the card of a project whose share answered once the user went to another', async () => {
    const answer = deferred<unknown>();
    backend.on('probe_folder', (args) => ((args.dirs as string[])[0] === '/mnt/nas/a' ? answer.promise : { files: files(['/p/b/1']), bytes: 1, uncached: 1 })).on('path_shares', () => ['/mnt/nas']);
    await boot([proj('a', { folders: ['/mnt/nas/a'] }), proj('b')], 'a');
    await vi.waitFor(() => expect(ws().shareWait?.share).toBe('/mnt/nas'));
    P.setActive('b');
    await settle();
    expect([ws().project?.id, ws().phase, ws().shareWait]).toEqual(['b', 'ready', null]);
    answer.resolve({ files: files(['/mnt/nas/a/1', '/mnt/nas/a/2']), bytes: 2, uncached: 2 });
    await settle();
    expect([ws().project?.id, ws().phase, ws().files.length]).toEqual(['b', 'ready', 1]);
    expect(P.projectsStore.get().projects[0]!.count).toBe(2);
    expect(W.unansweredShares.get().size).toBe(0);
  });

  it('asks the NAS again when it looked connected but could not be read, to name it and say why', async () => {
    const attic = { id: 'n', name: 'Attic', enabled: true, connected: true, error: null };
    let asked = 0;
    backend
      .on('nas_ensure', () => (++asked === 1 ? [attic] : [{ ...attic, connected: false, error: 'net:Attic: the server cannot be reached' }]))
      .on('probe_folder', () => ({ files: files(['/m/1']), bytes: 1, uncached: 1, offline: true }));
    await boot([proj('a')], 'a');
    expect(ws().phase).toBe('ready');
    expect(ws().offline).toEqual({ names: 'Attic', error: 'net:Attic: the server cannot be reached' });
    expect(asked).toBe(2);
  });

  it('waits at the ready screen for uncached files with the estimate and the collage, and stores the count', async () => {
    backend
      .on('probe_folder', () => ({ files: [...files(['/p/a/0'], true), ...files(['/p/a/1', '/p/a/2'])], bytes: 10, uncached: 2 }))
      .on('preview_thumbs', (args) => (args.paths as string[]).map((p, i) => (i === 0 ? `${p}.small` : null)));
    await boot([proj('a')], 'a');
    expect(ws().phase).toBe('ready');
    expect(calls('probe_folder')).toEqual([{ dirs: ['/p/a'], compute: 'auto', quality: 'fast' }]);
    expect(P.projectsStore.get().projects[0]!.count).toBe(3);
    await settle();
    expect(ws().estimate).toBe(Math.round(2 * 0.03 * 1.25));
    expect(calls('preview_thumbs')).toEqual([{ paths: ['/p/a/1', '/p/a/2'] }]);
    // The one without a thumbnail is known to have none: the collage shows that file itself.
    expect(ws().readyThumbs).toEqual({ '/p/a/1': '/p/a/1.small', '/p/a/2': null });
  });

  it('loads a cached project quietly and asks for its decisions', async () => {
    backend
      .on('probe_folder', () => ({ files: files(['/p/a/1', '/p/a/2'], true), bytes: 10, uncached: 0 }))
      .on('scan_project', () => [photo('/p/a/1', 0.9), photo('/p/a/2', 0.1)]);
    await boot([proj('a', { keepCap: 0.5, onePerGroup: true })], 'a');
    expect(ws().phase).toBe('done');
    // The pack list was not known yet: it is asked first, so the eyes are read as installed.
    expect(calls('scan_project')[0]).toMatchObject({ key: 'a', quiet: true, force: false, live: null, eyeMethod: 'mediapipe' });
    expect(calls('decide_photos')).toEqual([{ key: 'a', keepRatio: 0.5, pickMode: 'diverse', onePerGroup: true, overrides: {}, knownRev: null }]);
    expect([...ws().decisions].map(([p, d]) => [p, d.state])).toEqual([
      ['/p/a/1', 'keep'],
      ['/p/a/2', 'reject'],
    ]);
    expect(P.projectsStore.get().projects[0]!.cover).toEqual(['/p/a/1.t', '/p/a/2.t']);
  });

  it('tells the photos a quiet load left out, not those of another project, and drops the line once a load leaves none out', async () => {
    let full = true;
    backend
      .on('probe_folder', () => ({ files: files(['/p/a/1', '/p/a/2', '/p/a/3'], true), bytes: 10, uncached: 0 }))
      .on('scan_project', () => {
        if (!full) return [photo('/p/a/1'), photo('/p/a/2'), photo('/p/a/3')];
        backend.emit('scan-skip', { path: '/p/b/9', error: 'space:/c/thumbs: 9999:0' });
        backend.emit('scan-skip', { path: '/p/a/2', error: 'space:/c/thumbs: 8192:100' });
        backend.emit('scan-skip', { path: '/p/a/3', error: 'space:/c/thumbs: 4000:0' });
        return [photo('/p/a/1')];
      });
    await boot([proj('a')], 'a');
    expect(calls('scan_project')[0]).toMatchObject({ quiet: true });
    expect([ws().phase, ws().error, ws().photos.length]).toEqual(['done', null, 1]);
    expect(ws().skipped).toEqual({ space: { count: 2, need: 12192, free: 0, folder: '/c/thumbs' }, other: { count: 0, error: '' } });

    full = false;
    F.rerank();
    await settle();
    expect([ws().phase, ws().photos.length, ws().skipped]).toEqual(['done', 3, null]);
  });

  it.each([
    ['the "high" pack alone', ['high'], null, 'high'],
    ['both packs on a small machine', ['standard', 'high'], null, 'fast'],
    ['the tier the user chose', ['standard', 'high'], 'ultra', 'ultra'],
  ])('probes and loads with the tier an analysis would use, stored or not: %s', async (_, packs, set, quality) => {
    backend
      .on('packs_status', () => [...packs, 'eyes', 'faces'].map((id) => ({ id, installed: true, bundled: false, bytes: 0 })))
      .on('probe_folder', () => ({ files: files(['/p/a/1'], true), bytes: 1, uncached: 0 }))
      .on('scan_project', () => [photo('/p/a/1')]);
    if (set) S.updateSettings({ tier: set as 'ultra' });
    await boot([proj('a')], 'a');
    expect(ws().phase).toBe('done');
    expect(calls('probe_folder').map((a) => a.quality)).toEqual([quality]);
    expect(calls('scan_project').map((a) => a.quality)).toEqual([quality]);
    expect(S.getSettings().tier).toBe(set);
  });

  it.each([
    ['the NAS list is not known yet', null, 1],
    ['the NAS list has a share', [{ id: 'n', name: 'Attic', enabled: true, connected: true, error: null }], 1],
    ['there is no NAS at all', [], 0],
  ])('asks nas_ensure before the probe unless there is no NAS at all: %s', async (_, list, asked) => {
    backend.on('probe_folder', () => ({ files: files(['/p/a/1'], true), bytes: 1, uncached: 0 })).on('scan_project', () => [photo('/p/a/1')]);
    if (list) {
      backend.on('nas_list', () => list);
      await Nas.refreshNas();
    }
    await boot([proj('a')], 'a');
    expect(calls('nas_ensure')).toHaveLength(asked);
    expect(ws().phase).toBe('done');
  });

  it('drops a probe answer that arrives after the project changed', async () => {
    const slow = deferred<unknown>();
    backend.on('probe_folder', (args) => ((args.dirs as string[])[0] === '/p/a' ? slow.promise : { files: files(['/p/b/1']), bytes: 1, uncached: 1 }));
    await boot([proj('a'), proj('b')], 'a');
    P.setActive('b');
    await settle();
    slow.resolve({ files: [], bytes: 0, uncached: 0 });
    await settle();
    expect(ws().project?.id).toBe('b');
    expect(ws().phase).toBe('ready');
    expect(ws().error).toBeNull();
    expect(calls('scan_cancel')).toEqual([{ key: 'a' }]);
  });
});

describe('a full analysis', () => {
  beforeEach(() => {
    backend.on('probe_folder', (args) => {
      const dir = (args.dirs as string[])[0]!;
      return { files: files([`${dir}/1`, `${dir}/2`]), bytes: 10, uncached: 2 };
    });
  });

  it('applies the events to the live maps, then merges the answer over what arrived', async () => {
    const answer = deferred<unknown>();
    backend.on('scan_project', () => answer.promise);
    await boot([proj('a', { overrides: { '/p/a/2': 'keep' } })], 'a');
    void F.startAnalysis();
    await settle();
    expect(ws().phase).toBe('scanning');
    expect(calls('scan_project')[0]).toEqual({
      key: 'a',
      dirs: ['/p/a'],
      compute: 'auto',
      quality: 'fast',
      learn: true,
      quiet: false,
      force: false,
      eyeMethod: 'mediapipe',
      live: { keep_ratio: 1, pick_mode: 'diverse', one_per_group: false, overrides: { '/p/a/2': 'keep' } },
    });
    const tickBefore = ws().tick;
    backend.emit('scan-stage', { path: '/p/a/1', stage: 'decode', pct: 10, thumb: '/t1' });
    backend.emit('scan-stage', { path: '/p/a/1', stage: 'ai', pct: 60 });
    backend.emit('scan-progress', { done: 1, total: 2 });
    expect(W.live.stages.get('/p/a/1')).toMatchObject({ stage: 'ai', pct: 60, thumb: '/t1' });
    backend.emit('scan-photos', [photo('/p/a/1', 0.8, { extra: 'from event' }), photo('/p/a/2', 0.2)]);
    backend.emit('scan-decide', [
      { path: '/p/a/1', decision: { state: 'review', manual: false, reasons: [{ k: 'reason.reviewEdge' }] } },
      { path: '/p/a/2', decision: { state: 'reject', manual: false, reasons: [{ k: 'reason.blur' }] } },
    ]);
    await settle();
    // One redraw for the whole burst.
    expect(ws().tick).toBe(tickBefore + 1);
    expect(ws().progress).toEqual({ done: 1, total: 2 });
    expect(W.live.stages.has('/p/a/1')).toBe(false);
    const d = F.currentDecisions();
    expect(d.get('/p/a/1')!.state).toBe('review');
    expect(d.get('/p/a/2')).toEqual({ state: 'keep', manual: true, reasons: [{ k: 'reason.manual', p: { stateKey: 'state.keep' } }, { k: 'reason.blur' }] });

    answer.resolve([{ path: '/p/a/1', score: 0.9 }, photo('/p/a/2', 0.2)]);
    await settle();
    expect(ws().phase).toBe('done');
    expect(ws().running).toBeNull();
    expect(ws().reveal).toBe(true);
    expect(ws().photos[0]).toMatchObject({ path: '/p/a/1', score: 0.9, extra: 'from event' });
  });

  it('shows no error when cancelled, the text of any other failure, and returns to the ready screen', async () => {
    let fail = 'cancelled';
    backend.on('scan_project', () => Promise.reject(fail));
    await boot([proj('a')], 'a');
    await F.startAnalysis();
    await settle();
    expect([ws().phase, ws().error]).toEqual(['ready', null]);
    fail = 'the disk is full';
    await F.startAnalysis();
    await settle();
    expect([ws().phase, ws().error]).toEqual(['ready', 'the disk is full']);
  });

  it.each([
    ['answers the rest', (): Promise<unknown> => Promise.resolve([photo('/p/a/1')]), 'done', null],
    ['answers none of them', () => Promise.resolve([]), 'ready', null],
    ['fails for another reason', () => Promise.reject('the models could not start'), 'ready', 'the models could not start'],
  ])('counts the full-disk skips apart, adds up what they needed, and keeps the first other reason when it %s', async (_, end, phase, error) => {
    const answer = deferred<unknown>();
    backend.on('scan_project', () => answer.promise);
    await boot([proj('a')], 'a');
    void F.startAnalysis();
    await settle();
    backend.emit('scan-skip', { path: '/p/a/2', error: '/p/a/2: not a JPEG' });
    backend.emit('scan-skip', { path: '/p/a/3', error: 'space:/c/thumbs: 8192:100' });
    backend.emit('scan-skip', { path: '/p/a/4', error: 'space:/c/thumbs: 4000:0' });
    backend.emit('scan-skip', { path: '/p/a/5', error: '/p/a/5: unknown image format' });
    end().then(answer.resolve, answer.reject);
    await settle();
    expect([ws().phase, ws().error]).toEqual([phase, error]);
    expect(ws().skipped).toEqual({
      space: { count: 2, need: 12192, free: 0, folder: '/c/thumbs' },
      other: { count: 2, error: '/p/a/2: not a JPEG' },
    });

    // The next analysis starts with none, and a quiet load never counts them.
    backend.on('scan_project', () => [photo('/p/a/1')]);
    F.reanalyse();
    await settle();
    expect(ws().phase).toBe('done');
    expect(ws().skipped).toBeNull();
  });

  it('keeps running when the user opens another project, and re-attaches on return', async () => {
    const answer = deferred<unknown>();
    backend.on('scan_project', (args) => (args.key === 'a' ? answer.promise : []));
    await boot([proj('a'), proj('b')], 'a');
    void F.startAnalysis();
    await settle();
    backend.emit('scan-progress', { done: 1, total: 2 });
    P.setActive('b');
    await settle();
    expect(ws().phase).toBe('ready');
    expect(ws().running?.id).toBe('a');
    expect(calls('scan_cancel')).toEqual([]);

    // Starting here opens the busy dialog instead.
    await F.startAnalysis();
    expect(ws().busy).toEqual({ id: 'a', name: 'A' });
    F.closeBusy();

    P.setActive('a');
    await settle();
    expect([ws().phase, ws().attached]).toEqual(['scanning', true]);
    expect(ws().files.map((f) => f.path)).toEqual(['/p/a/1', '/p/a/2']);
    // Leaving for b again cancels b's quiet work only when b is left.
    P.setActive('b');
    await settle();
    P.setActive(null);
    await settle();
    expect(calls('scan_cancel')).toEqual([{ key: 'b' }]);
    answer.resolve([photo('/p/a/1'), photo('/p/a/2')]);
    await settle();
    expect(ws().backgroundDone).toEqual({ id: 'a', name: 'A' });
    expect(P.projectsStore.get().projects.find((p) => p.id === 'a')!.count).toBe(2);
  });

  it('"Stop it, analyse this one" starts this project only after the other call returned', async () => {
    const other = deferred<unknown>();
    backend.on('scan_project', (args) => (args.key === 'a' ? other.promise : []));
    backend.on('scan_cancel', () => {
      setTimeout(() => other.reject('cancelled'), 5);
      return null;
    });
    await boot([proj('a'), proj('b')], 'a');
    void F.startAnalysis();
    await settle();
    P.setActive('b');
    await settle();
    await F.startAnalysis();
    F.stopOtherAndStart();
    expect(ws().busy).toBeNull();
    expect(calls('scan_project').map((a) => a.key)).toEqual(['a']);
    await new Promise((r) => setTimeout(r, 20));
    await settle();
    expect(calls('scan_cancel')).toEqual([{ key: 'a' }]);
    expect(calls('scan_project').map((a) => a.key)).toEqual(['a', 'b']);
  });

  // The other analysis may finish between the dialog's check and the stop, or pass its last
  // point of cancellation and answer with its photos: either way this project starts.
  it.each([
    ['before the click', true],
    ['after the stop, with its photos', false],
  ])('"Stop it, analyse this one" starts this project when the other finished %s', async (_, early) => {
    const other = deferred<unknown>();
    backend.on('scan_project', (args) => (args.key === 'a' ? other.promise : []));
    backend.on('scan_cancel', () => {
      setTimeout(() => other.resolve([photo('/p/a/1')]), 5);
      return null;
    });
    await boot([proj('a'), proj('b')], 'a');
    void F.startAnalysis();
    await settle();
    P.setActive('b');
    await settle();
    await F.startAnalysis();
    expect(ws().busy).toEqual({ id: 'a', name: 'A' });
    if (early) {
      other.resolve([photo('/p/a/1')]);
      await settle();
      expect(ws().running).toBeNull();
    }
    F.stopOtherAndStart();
    await new Promise((r) => setTimeout(r, 20));
    await settle();
    expect(calls('scan_cancel')).toEqual(early ? [] : [{ key: 'a' }]);
    expect(calls('scan_project').map((a) => a.key)).toEqual(['a', 'b']);
    expect(ws().backgroundDone).toEqual({ id: 'a', name: 'A' });
    expect(ws().error).toBeNull();
  });
});

describe('decisions after the analysis', () => {
  it('asks again without a known revision when the answer has no paths and another revision', async () => {
    backend
      .on('probe_folder', () => ({ files: files(['/p/a/1', '/p/a/2'], true), bytes: 10, uncached: 0 }))
      .on('scan_project', () => [photo('/p/a/1'), photo('/p/a/2')]);
    await boot([proj('a')], 'a');
    let n = 0;
    backend.on('decide_photos', (args) => {
      n += 1;
      if (args.knownRev === 1) return { rev: 2, states: 'xx', manual: [] };
      return { rev: 2, paths: ['/p/a/1', '/p/a/2'], states: 'rk', manual: [1] };
    });
    P.updateProject('a', { keepCap: 0.4 });
    await settle();
    expect(n).toBe(2);
    expect(calls('decide_photos').slice(-2).map((a) => a.knownRev)).toEqual([1, null]);
    expect(ws().decisions.get('/p/a/2')).toEqual({ state: 'keep', manual: true, reasons: [] });
  });

  it('updates one decision locally for a single mark, and empties the map when the back end fails', async () => {
    backend
      .on('probe_folder', () => ({ files: files(['/p/a/1', '/p/a/2'], true), bytes: 10, uncached: 0 }))
      .on('scan_project', () => [photo('/p/a/1'), photo('/p/a/2')]);
    await boot([proj('a')], 'a');
    // A changed style counts as a change of taste, like a mark.
    expect(ws().tasteChanges).toBe(0);
    Styles.bumpStyleRevision();
    expect(ws().tasteChanges).toBe(1);
    const before = calls('decide_photos').length;
    F.expectSingleMark('/p/a/2', 'keep');
    P.updateProject('a', { overrides: { '/p/a/2': 'keep' } });
    await settle();
    expect(calls('decide_photos').length).toBe(before);
    expect(ws().decisions.get('/p/a/2')).toEqual({ state: 'keep', manual: true, reasons: [] });

    backend.on('decide_photos', () => Promise.reject('stale'));
    P.updateProject('a', { overrides: {} });
    await settle();
    expect(ws().decisions.size).toBe(0);
  });
});

describe('the view memo', () => {
  it('gives a project back its filters, stacks, selection and scroll after another one was shown', async () => {
    backend
      .on('probe_folder', (args) => ({ files: files([`${(args.dirs as string[])[0]}/1`], true), bytes: 1, uncached: 0 }))
      .on('scan_project', (args) => [photo(`/p/${args.key as string}/1`)]);
    await boot([proj('a'), proj('b')], 'a');
    W.setFilters({ status: 'keep' });
    W.selectPath('/p/a/1');
    W.setScroll(420);
    W.setStacks(['u'], []);
    P.setActive('b');
    await settle();
    expect([ws().filters.status, ws().selection.selected, ws().undo, ws().restore]).toEqual(['all', null, [], null]);
    P.setActive('a');
    await settle();
    expect(ws().filters.status).toBe('keep');
    expect(ws().undo).toEqual(['u']);
    expect(ws().restore).toEqual({ selected: '/p/a/1', scroll: 420 });
  });
});

describe('the models an analysis asks for', () => {
  const status = (cannot: Record<string, string>) => () =>
    ['standard', 'high', 'ultra', 'eyes', 'faces'].map((id) => ({
      id, installed: id === 'eyes', bundled: id === 'eyes', bytes: 0, available: !cannot[id], ...(cannot[id] ? { reason: cannot[id] } : {}),
    }));

  it('never include a tier this build cannot get, and offer the standard model for a chosen one', async () => {
    const { resetMachineForTests } = await import('../../../stores/machine');
    resetMachineForTests();
    backend.on('machine_info', () => ({ memory_gb: 64, cores: 16 })).on('pack_size', () => 10).on('packs_status', status({}));
    // A strong machine with nothing installed takes the high tier when it can be had...
    void F.ensureModels();
    await settle();
    expect(Packs.packStore.get().prompt).toMatchObject({ ids: ['high', 'faces'], phase: 'ask', offerStandard: true });
    Packs.cancelPrompt();
    await settle();
    // ...and the standard one when it can't.
    const before = calls('pack_size').length;
    backend.on('packs_status', status({ high: 'unverified', ultra: 'nosource' }));
    void F.ensureModels();
    await settle();
    expect(Packs.packStore.get().prompt).toMatchObject({ id: 'bundle', ids: ['standard', 'faces'], phase: 'ask', offerStandard: false });
    Packs.cancelPrompt();
    await settle();

    // The high tier chosen before: the prompt says why and offers the standard model.
    S.updateSettings({ tier: 'high' });
    const chosen = F.ensureModels();
    await settle();
    expect(Packs.packStore.get().prompt).toMatchObject({ ids: ['high', 'faces'], phase: 'unavailable', offerStandard: true });
    Packs.chooseStandard();
    await settle();
    expect(Packs.packStore.get().prompt).toMatchObject({ id: 'bundle', ids: ['standard', 'faces'], phase: 'ask' });
    Packs.cancelPrompt();
    await expect(chosen).resolves.toBeNull();
    expect(calls('pack_size').slice(before).map((a) => a.id)).not.toContain('high');
  });
});
