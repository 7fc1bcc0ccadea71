// The workspace's flow against the back end: on every change of the active project (or its
// folders, the retry counter, the tier revision, the cache counter) it probes the folders,
// then loads the cached results quietly or waits for the user to start a full analysis,
// whose events it applies to the live maps. One full analysis runs at a time across all
// projects; it goes on in the background while the user looks at another project.
//
// Late answers are dropped by the generation counter (probes and quiet loads), the attached
// flag with the running scan's id (full analyses) and the request number (decisions).
import { invoke, listen } from '../../../bridge/bridge';
import { errorText, type Unlisted } from '../../../lib/errors';
import { waitForShare } from '../../../lib/shareWait';
import { machineInfo } from '../../../stores/machine';
import { noNasKnown } from '../../../stores/nas';
import { ensurePacks, isAvailable, isInstalled, packStore, refreshPacks } from '../../../stores/packs';
import { inBin, projectsStore, takeSampleFlag, updateProject, type Mark, type Project } from '../../../stores/projects';
import { cacheClearedStore, getSettings, setScanInfo, settingsStore, updateSettings, type Tier } from '../../../stores/settings';
import { styleRevision } from '../../../stores/styles';
import { noteUnlisted } from '../../../stores/unlisted';
import type { Photo } from '../wall/photo';
import { NO_SELECTION } from '../wall/selection';
import { addSkip, analysisPacks, chooseTier, coverOf, decisionsFromAnswer, estimateSeconds, liveDecisions, type DecideAnswer } from './rules';
import { INITIAL, live, NO_FILTERS, noSkips, noteTasteChange, noteUnanswered, patchWorkspace, workspaceStore, type Decision, type ProbeFile, type SkippedPhotos, type ViewMemo } from './state';

interface NasEntry {
  id: string;
  name: string;
  enabled: boolean;
  connected: boolean;
  error: string | null;
}

interface ProbeAnswer {
  files: ProbeFile[];
  bytes: number;
  uncached: number;
  offline?: boolean;
  // The folders that could not be read; their photos are not in `files`.
  unlisted?: Unlisted[];
}

const REVEAL_MS = 3200;

let generation = 0;
let shownKey: string | null = null;
let shownId: string | null = null;
let preparing = false;
let afterScan: (() => void) | null = null;
let frame = 0;
let revealTimer: ReturnType<typeof setTimeout> | null = null;
const memos = new Map<string, ViewMemo>();

// decide_photos bookkeeping.
let decideRequest = 0;
let decideInFlight = 0;
let known: { rev: number; paths: string[] } | null = null;
let decideInputs: unknown[] | null = null;
let singleMark: { path: string; state: Mark; photos: Photo[] } | null = null;

const get = () => workspaceStore.get();

// The tier the next analysis would use: the user's choice, else the one the tier rules pick for
// the installed packs and this machine. The probe and the quiet loads ask with it as well, so
// that what an analysis stored counts as analysed even while the choice is not stored (a browser
// starts with empty settings whenever the program's address changes).
async function analysisTier(): Promise<Tier> {
  const set = getSettings().tier;
  if (set) return set;
  if (packStore.get().packs.length === 0) await refreshPacks();
  const m = await machineInfo();
  return chooseTier(null, { installed: isInstalled, available: isAvailable, memoryGb: m.memory_gb, cores: m.cores });
}

export function activeProject(): Project | null {
  const { projects, activeId } = projectsStore.get();
  const p = projects.find((x) => x.id === activeId);
  return p && !inBin(p) ? p : null;
}

export function scanArguments(project: Project, quiet: boolean, force: boolean, quality: Tier) {
  const s = getSettings();
  return {
    key: project.id,
    dirs: project.folders,
    compute: 'auto',
    quality,
    ...(project.style ? { style: project.style } : {}),
    learn: s.learn === true && project.learn !== false,
    quiet,
    force,
    eyeMethod: isInstalled('eyes') ? 'mediapipe' : 'vision',
    live: quiet
      ? null
      : {
          keep_ratio: project.keepCap ?? 1,
          pick_mode: project.pickMode ?? 'diverse',
          one_per_group: project.onePerGroup ?? false,
          overrides: project.overrides ?? {},
        },
  };
}

// --- redraws ---------------------------------------------------------------------------

// Events come in bursts; the views hear of them at most once per animation frame.
function scheduleRedraw(): void {
  if (frame) return;
  frame = requestAnimationFrame(() => {
    frame = 0;
    const start = performance.now();
    workspaceStore.update((s) => ({ ...s, tick: s.tick + 1 }));
    // Queued after React's own flush of the update, so it spans the views' render too.
    queueMicrotask(() => performance.measure('zl:redraw', { start }));
  });
}

// The decisions of the current phase: live ones (under the user's marks) while an analysis
// runs, the answered ones afterwards.
let liveCache: { tick: number; overrides: unknown; map: Map<string, Decision> } | null = null;
export function currentDecisions(): ReadonlyMap<string, Decision> {
  const s = get();
  if (s.phase !== 'scanning') return s.decisions;
  const overrides = s.project?.overrides ?? {};
  if (liveCache && liveCache.tick === s.tick && liveCache.overrides === overrides) return liveCache.map;
  const map = liveDecisions(live.decisions, live.overridesAtStart, overrides, live.arrived);
  liveCache = { tick: s.tick, overrides, map };
  return map;
}

// Listeners that want each "scan-decide" batch as it comes (the judged flights).
type DecideListener = (batch: { path: string; decision: Decision }[]) => void;
const decideListeners = new Set<DecideListener>();
export function onScanDecide(listener: DecideListener): () => void {
  decideListeners.add(listener);
  return () => void decideListeners.delete(listener);
}

// --- project change --------------------------------------------------------------------

function changeKey(p: Project | null): string {
  const s = getSettings();
  return [p?.id ?? '', ...(p?.folders ?? []), get().retry, s.tierRev, cacheClearedStore.get()].join('\n');
}

function memoOf(): ViewMemo {
  const s = get();
  return { filters: s.filters, selected: s.selection.selected, scroll: live.scroll, undo: s.undo, redo: s.redo };
}

function projectChanged(p: Project | null): void {
  const gen = ++generation;
  const s = get();
  const left = shownId;
  if (left && (s.phase === 'scanning' || s.phase === 'done')) memos.set(left, memoOf());
  const memo = p ? memos.get(p.id) : undefined;
  const running = s.running;
  const bg = s.backgroundDone && p && s.backgroundDone.id === p.id ? null : s.backgroundDone;
  patchWorkspace({
    project: p,
    undo: memo?.undo ?? [],
    redo: memo?.redo ?? [],
    filters: memo?.filters ?? NO_FILTERS,
    restore: memo ? { selected: memo.selected, scroll: memo.scroll } : null,
    selection: NO_SELECTION,
    error: null,
    reveal: false,
    tasteChanges: 0,
    nasProgress: null,
    offline: null,
    unlisted: [],
    shareWait: null,
    skipped: null,
    backgroundDone: bg,
    photos: [],
    decisions: new Map(),
    estimate: null,
    readyThumbs: {},
    viewer: null,
    help: false,
  });
  live.scroll = 0;
  if (revealTimer) clearTimeout(revealTimer);
  revealTimer = null;
  known = null;
  decideInputs = null;
  shownId = p?.id ?? null;
  if (p && running && running.id === p.id && running.folders.join('\n') === p.folders.join('\n')) {
    patchWorkspace({ files: running.files, attached: true, phase: 'scanning' });
    return;
  }
  patchWorkspace({ attached: false });
  if (left && left !== running?.id) invoke('scan_cancel', { key: left }).catch(() => {});
  if (!p || p.folders.length === 0) {
    patchWorkspace({ phase: 'idle', files: [], bytes: 0, uncached: 0 });
    return;
  }
  patchWorkspace({ phase: 'probing', files: [] });
  void probe(p, gen);
}

function nasNamesOf(list: NasEntry[]): string {
  return list.map((n) => n.name).join(', ');
}

async function nasOf(p: Project): Promise<NasEntry[]> {
  // Without any NAS there is no share to connect: the probe need not wait for an answer.
  if (noNasKnown()) return [];
  try {
    const answer = await invoke<NasEntry[]>('nas_ensure', { dirs: p.folders });
    return Array.isArray(answer) ? answer : [];
  } catch {
    return [];
  }
}

async function probe(p: Project, gen: number): Promise<void> {
  let stopListening: Promise<() => void> | null = null;
  try {
    const nas = await nasOf(p);
    if (gen !== generation) return;
    const disabled = nas.filter((n) => !n.enabled);
    if (disabled.length > 0) {
      patchWorkspace({ phase: 'idle', photos: [], nasNames: nasNamesOf(disabled), error: 'cull.nasDisabled' });
      return;
    }
    let down = nas.filter((n) => !n.connected);
    const quality = await analysisTier();
    if (gen !== generation) return;
    // A probe on a share that is slow to answer, at its top folder or deeper, says so and
    // goes on when the share answers, unless the user stopped waiting (the probe then fails
    // as the share not answering) or went to another project. While it tells of its
    // progress its share answers: the line goes, and comes back once the share has been
    // silent as long again.
    let heard = () => {};
    stopListening = listen('probe-progress', () => heard());
    const waiting = waitForShare(invoke<ProbeAnswer>('probe_folder', { dirs: p.folders, compute: 'auto', quality }), p.folders, (wait) => {
      if (gen !== generation) return;
      patchWorkspace({ shareWait: wait });
      if (wait) noteUnanswered(p.id, wait.share);
    });
    heard = waiting.heard;
    const answer = await waiting.answer;
    noteUnanswered(p.id, null);
    // The project's card counts the photos found, even once the user went elsewhere.
    const found = Array.isArray(answer.files) ? answer.files.length : 0;
    if (found > 0 && p.count !== found) updateProject(p.id, { count: found });
    if (gen !== generation) return;
    // A NAS that looked connected and then could not be read has learnt why by now: ask
    // again, so the lines name it and say why instead of a bare "NAS".
    if (answer.offline === true && down.length === 0 && nas.length > 0) {
      down = (await nasOf(p)).filter((n) => !n.connected);
      if (gen !== generation) return;
    }
    const names = nasNamesOf(down) || 'NAS';
    const nasError = down.find((n) => n.error)?.error ?? '';
    const files = answer.files ?? [];
    const offline = down.length > 0 || answer.offline === true;
    patchWorkspace({ files, bytes: answer.bytes ?? 0, uncached: answer.uncached ?? 0, unlisted: Array.isArray(answer.unlisted) ? answer.unlisted : [] });
    noteUnlisted(p.id, get().unlisted);
    if (files.length === 0 && offline) {
      patchWorkspace({ phase: 'idle', photos: [], nasNames: names, offline: { names, error: nasError }, error: 'cull.nasOffline' });
      return;
    }
    if (offline) patchWorkspace({ offline: { names, error: nasError }, nasNames: names });
    if (files.length === 0) {
      // A folder that could not be read says why itself: it is not an empty folder.
      patchWorkspace({ phase: 'idle', photos: [], error: get().unlisted.length > 0 ? null : 'cull.emptyFolder' });
      return;
    }
    if ((answer.uncached ?? 0) > 0) {
      patchWorkspace({ phase: 'ready', autostart: takeSampleFlag(p.id) });
      void updateEstimate(gen);
      void collageThumbs(files, gen);
      maybeAutostart();
    } else {
      await analyse(p, files.length, true, gen, false);
    }
  } catch (e) {
    if (gen !== generation) return;
    patchWorkspace({ phase: 'idle', error: errorText(e) });
  } finally {
    void stopListening?.then((f) => f()).catch(() => {});
  }
}

async function updateEstimate(gen: number): Promise<void> {
  try {
    const m = await machineInfo();
    const quality = await analysisTier();
    if (gen !== generation || get().phase !== 'ready') return;
    patchWorkspace({ estimate: estimateSeconds(get().uncached, m.cores, quality) });
  } catch {
    /* the estimate stays away */
  }
}

const COLLAGE = 3;

async function collageThumbs(files: ProbeFile[], gen: number): Promise<void> {
  const paths = files.filter((f) => !f.cached).slice(0, COLLAGE).map((f) => f.path);
  if (paths.length === 0) return;
  let thumbs: unknown;
  try {
    thumbs = await invoke<(string | null)[]>('preview_thumbs', { paths });
  } catch {
    thumbs = null; // the collage shows the photo files themselves
  }
  if (gen !== generation) return;
  const out: Record<string, string | null> = {};
  paths.forEach((p, i) => {
    const t = Array.isArray(thumbs) ? thumbs[i] : null;
    out[p] = typeof t === 'string' && t ? t : null;
  });
  patchWorkspace({ readyThumbs: out });
}

// --- the analysis ----------------------------------------------------------------------

function take(photo: Photo): void {
  if (!photo || typeof photo.path !== 'string') return;
  live.arrived.set(photo.path, photo);
  live.stages.delete(photo.path);
}

interface StagePayload {
  path: string;
  stage: string;
  pct: number;
  thumb?: string;
  width?: number;
  height?: number;
}

// A skip names no scan: it is that of the project whose folders hold the photo, so that a quiet
// load beside another project's analysis counts only its own photos, and that analysis none of them.
function listenSkips(p: Project, into: SkippedPhotos, mine: () => boolean): Promise<() => void> {
  const holds = (path: string) => p.folders.some((f) => path.startsWith(f.endsWith('/') ? f : `${f}/`));
  return Promise.all([
    listen<{ path: string; error: string }>('scan-skip', (e) => {
      if (mine() && e && typeof e.path === 'string' && holds(e.path)) addSkip(into, typeof e.error === 'string' ? e.error : '');
    }),
    // A folder that could not be read by the time the analysis listed it is told as the probe tells one.
    listen<Unlisted>('scan-unlisted', (e) => {
      if (!mine() || !e || typeof e.path !== 'string' || typeof e.reason !== 'string') return;
      if (p.folders.includes(e.path) || holds(e.path)) addUnlisted(p.id, { path: e.path, reason: e.reason });
    }),
  ]).then((stops) => () => stops.forEach((stop) => stop()));
}

function addUnlisted(id: string, u: Unlisted): void {
  const known = get().unlisted;
  if (known.some((k) => k.path === u.path && k.reason === u.reason)) return;
  patchWorkspace({ unlisted: [...known.filter((k) => k.path !== u.path), u] });
  noteUnlisted(id, get().unlisted);
}

// The running full analysis's events; the photos it leaves out go into `left`.
function subscribe(p: Project, left: SkippedPhotos): Promise<(() => void)[]> {
  const id = p.id;
  const mine = () => get().running?.id === id;
  return Promise.all([
    listenSkips(p, left, mine),
    listen<{ done: number; total: number }>('scan-progress', (e) => {
      if (mine()) patchWorkspace({ progress: { done: e.done, total: e.total } });
    }),
    listen('scan-info', (e) => setScanInfo(e)),
    listen<StagePayload>('scan-stage', (e) => {
      if (!mine() || !e || typeof e.path !== 'string') return;
      const before = live.stages.get(e.path);
      live.stages.set(e.path, {
        stage: e.stage,
        pct: e.pct,
        thumb: e.thumb ?? before?.thumb,
        width: e.width ?? before?.width,
        height: e.height ?? before?.height,
      });
      patchWorkspace({ lastStage: { path: e.path, stage: e.stage } });
      scheduleRedraw();
    }),
    listen<Photo>('scan-photo', (photo) => {
      if (!mine()) return;
      take(photo);
      scheduleRedraw();
    }),
    listen<Photo[]>('scan-photos', (list) => {
      if (!mine() || !Array.isArray(list)) return;
      for (const photo of list) take(photo);
      scheduleRedraw();
    }),
    listen<{ path: string; decision: Decision }[]>('scan-decide', (batch) => {
      if (!mine() || !Array.isArray(batch)) return;
      const start = performance.now();
      for (const e of batch) if (e && typeof e.path === 'string' && e.decision) live.decisions.set(e.path, e.decision);
      scheduleRedraw();
      // The benchmark reads these from the performance timeline.
      performance.measure('zl:scan-decide', { start, detail: batch.length });
      if (!get().attached) return;
      const overrides = get().project?.overrides ?? {};
      const judged = batch.filter((e) => overrides[e.path] === undefined);
      if (judged.length && decideListeners.size) requestAnimationFrame(() => decideListeners.forEach((l) => l(judged)));
    }),
  ]);
}

async function analyse(p: Project, total: number, quiet: boolean, gen: number, force: boolean): Promise<void> {
  let stops: (() => void)[];
  // A quiet load analyses again what its cache cannot give (a lost thumbnail, say): the photos
  // it leaves out are told as an analysis tells them.
  const left = noSkips();
  if (quiet) {
    patchWorkspace({ phase: 'loading' });
    stops = await listenSkips(p, left, () => gen === generation).then((s) => [s], () => []);
  } else {
    live.arrived = new Map();
    live.stages = new Map();
    live.decisions = new Map();
    live.overridesAtStart = { ...(p.overrides ?? {}) };
    patchWorkspace({
      skipped: null,
      lastStage: null,
      startTime: performance.now(),
      progress: { done: 0, total },
      running: { id: p.id, name: p.name, folders: [...p.folders], files: get().files },
      attached: true,
      phase: 'scanning',
    });
    stops = await subscribe(p, left).catch(() => []);
  }
  const relevant = () => (quiet ? gen === generation : get().attached && activeProject()?.id === p.id);
  try {
    // The eye method follows the installed packs: a load sent before the pack list is known
    // would have the photos' eyes measured again the other way.
    if (packStore.get().packs.length === 0) await refreshPacks();
    const answer = await invoke<Photo[]>('scan_project', scanArguments(p, quiet, force, await analysisTier()));
    const list = Array.isArray(answer) ? answer : [];
    const result = quiet ? list : list.map((ph) => ({ ...live.arrived.get(ph.path), ...ph }) as Photo);
    if (!quiet) patchWorkspace({ running: null });
    const cover = coverOf(result);
    if (!relevant()) {
      if (!quiet) {
        updateProject(p.id, { cover, count: result.length });
        patchWorkspace({ backgroundDone: { id: p.id, name: p.name } });
      }
      return;
    }
    // What this scan left out is all that is left out now: it tried every photo not cached.
    const told = { skipped: skippedOf(left) };
    // Every photo left out leaves nothing to cull: the ready screen offers the analysis again.
    if (told.skipped && result.length === 0) {
      patchWorkspace({ phase: 'ready', photos: [], ...told });
      return;
    }
    patchWorkspace({ photos: result, phase: 'done', tasteChanges: 0, ...told });
    updateProject(p.id, { cover });
    if (!quiet) {
      patchWorkspace({ reveal: true });
      if (revealTimer) clearTimeout(revealTimer);
      revealTimer = setTimeout(() => {
        revealTimer = null;
        patchWorkspace({ reveal: false });
      }, REVEAL_MS);
    }
    refreshDecisions();
  } catch (e) {
    if (!quiet) patchWorkspace({ running: null });
    if (relevant()) {
      const text = errorText(e);
      const told = skippedOf(left);
      patchWorkspace({ phase: 'ready', ...(text !== 'cancelled' ? { error: text } : {}), ...(told ? { skipped: told } : {}) });
      // A stopped analysis keeps what it analysed: the probe from before it would still
      // offer every photo, its size and its time. Ask again what is left.
      if (!quiet && text === 'cancelled') void probe(p, generation);
    }
  } finally {
    for (const stop of stops) stop();
    const after = afterScan;
    afterScan = null;
    after?.();
  }
}

function skippedOf(left: SkippedPhotos): SkippedPhotos | null {
  return left.space.count + left.other.count > 0 ? structuredClone(left) : null;
}

// --- decisions after the analysis --------------------------------------------------------

// Called by the marks module just before it stores one mark made on this photo list without a
// keep cap and without one-per-group: that change then updates one decision locally.
export function expectSingleMark(path: string, state: Mark): void {
  const s = get();
  singleMark = { path, state, photos: s.photos };
}

function decideArgs(p: Project) {
  return {
    key: p.id,
    keepRatio: p.keepCap ?? 1,
    pickMode: p.pickMode ?? 'diverse',
    onePerGroup: p.onePerGroup ?? false,
    overrides: p.overrides ?? {},
  };
}

function refreshDecisions(): void {
  const s = get();
  const p = s.project;
  if (s.phase !== 'done' || !p) return;
  const inputs = [s.photos, p.id, p.keepCap, p.pickMode, p.onePerGroup, p.overrides];
  if (decideInputs && inputs.every((v, i) => Object.is(v, decideInputs![i]))) return;
  decideInputs = inputs;
  const mark = singleMark;
  singleMark = null;
  if (s.photos.length === 0) {
    patchWorkspace({ decisions: new Map() });
    return;
  }
  if (mark && mark.photos === s.photos && decideInFlight === 0 && s.decisions.size > 0 && p.overrides?.[mark.path] === mark.state) {
    const next = new Map(s.decisions);
    next.set(mark.path, { state: mark.state, manual: true, reasons: [] });
    patchWorkspace({ decisions: next });
    return;
  }
  void decide(p, s.photos);
}

async function decide(p: Project, photos: Photo[]): Promise<void> {
  const request = ++decideRequest;
  decideInFlight++;
  const current = () => request === decideRequest && get().project?.id === p.id && get().photos === photos;
  try {
    let answer = await invoke<DecideAnswer>('decide_photos', { ...decideArgs(p), knownRev: known?.rev ?? null });
    if (!current()) return;
    if (!answer.paths && answer.rev !== known?.rev) {
      answer = await invoke<DecideAnswer>('decide_photos', { ...decideArgs(p), knownRev: null });
      if (!current()) return;
    }
    if (answer.paths) known = { rev: answer.rev, paths: answer.paths };
    patchWorkspace({ decisions: known ? decisionsFromAnswer(known.paths, answer) : new Map() });
  } catch {
    if (current()) patchWorkspace({ decisions: new Map() });
  } finally {
    decideInFlight--;
  }
}

// --- starting, stopping ------------------------------------------------------------------

// The tier to analyse with once its models are there, or null when the user declined.
export async function ensureModels(): Promise<Tier | null> {
  const set = getSettings().tier;
  await refreshPacks();
  let chosen = await analysisTier();
  // A chosen tier this build cannot serve offers the standard model instead.
  const blocked = chosen !== 'fast' && analysisPacks(chosen).some((id) => !isAvailable(id));
  let answer = await ensurePacks(analysisPacks(chosen), (!set && chosen !== 'fast') || blocked);
  if (answer === 'standard') {
    chosen = 'fast';
    answer = await ensurePacks(analysisPacks(chosen));
  }
  if (answer === 'cancelled' || answer === 'standard') return null;
  if (!set) updateSettings({ tier: chosen });
  return chosen;
}

export async function startAnalysis(force = false): Promise<void> {
  const p = activeProject();
  if (!p || preparing) return;
  const running = get().running;
  if (running && running.id !== p.id) {
    patchWorkspace({ busy: { id: running.id, name: running.name } });
    return;
  }
  preparing = true;
  patchWorkspace({ waiting: true });
  let chosen: Tier | null;
  try {
    chosen = await ensureModels();
  } catch {
    chosen = null;
  } finally {
    preparing = false;
    patchWorkspace({ waiting: false });
  }
  const now = activeProject();
  const s = get();
  if (!chosen || !now || now.id !== p.id || s.running || (s.phase !== 'ready' && !(force && s.phase === 'done'))) return;
  const fresh = projectsStore.get().projects.find((x) => x.id === p.id);
  if (!fresh || inBin(fresh)) return;
  await analyse(fresh, get().files.length, false, generation, force);
}

function maybeAutostart(): void {
  const s = get();
  if (s.phase === 'ready' && s.autostart) {
    patchWorkspace({ autostart: false });
    void startAnalysis();
  }
}

export function stopAnalysis(): void {
  const r = get().running;
  if (r) invoke('scan_cancel', { key: r.id }).catch(() => {});
}

// The busy dialog's "Stop it, analyse this one": this project starts once the other call
// has returned. The other may have finished while the dialog was open: then nothing is left to
// wait for.
export function stopOtherAndStart(): void {
  patchWorkspace({ busy: null });
  if (!get().running) {
    void startAnalysis();
    return;
  }
  afterScan = () => void startAnalysis();
  stopAnalysis();
}

export function closeBusy(): void {
  patchWorkspace({ busy: null });
}

// "Re-rank with new taste": the cached results scored again, nothing analysed again.
export function rerank(): void {
  const p = activeProject();
  if (!p || get().phase !== 'done') return;
  void analyse(p, get().files.length, true, generation, false);
}

export function reanalyse(): void {
  const p = activeProject();
  if (!p || get().running) return;
  void (async () => {
    const chosen = await ensureModels().catch(() => null);
    if (!chosen || activeProject()?.id !== p.id || get().running) return;
    await analyse(p, get().files.length, false, generation, true);
  })();
}

// --- lifetime ------------------------------------------------------------------------------

function check(): void {
  const p = activeProject();
  const key = changeKey(p);
  if (key !== shownKey) {
    shownKey = key;
    projectChanged(p);
    return;
  }
  if (p !== get().project) {
    patchWorkspace({ project: p });
    refreshDecisions();
  }
}

let started = 0;
let stopAll: (() => void) | null = null;

// Mounted once by the workspace view; the flow lives as long as the page.
export function startWorkspace(): () => void {
  if (started++ === 0) {
    const unsubs = [
      projectsStore.subscribe(check),
      settingsStore.subscribe(check),
      cacheClearedStore.subscribe(check),
      // A changed style may move the ranking as much as a mark does.
      styleRevision.subscribe(noteTasteChange),
    ];
    let lastRetry = get().retry;
    let lastPhoto = get().photos;
    unsubs.push(
      workspaceStore.subscribe(() => {
        const s = get();
        if (s.retry !== lastRetry) {
          lastRetry = s.retry;
          check();
        }
        if (s.photos !== lastPhoto) {
          lastPhoto = s.photos;
          refreshDecisions();
        }
      }),
    );
    const events = Promise.all([
      listen<{ done: number; total: number }>('people-progress', (e) => patchWorkspace({ peopleProgress: e })),
      listen<{ done: number; total: number }>('media-progress', (e) => patchWorkspace({ mediaProgress: e })),
      listen<{ share: string; done: number; total: number; bytes_total: number }>('nas-progress', (e) =>
        patchWorkspace({ nasProgress: e.done >= e.total ? null : e }),
      ),
    ]).catch(() => [] as (() => void)[]);
    stopAll = () => {
      unsubs.forEach((u) => u());
      void events.then((list) => list.forEach((f) => f()));
    };
    check();
  }
  return () => {
    if (--started === 0) {
      stopAll?.();
      stopAll = null;
    }
  };
}

export function resetWorkspaceForTests(): void {
  generation = 0;
  shownKey = null;
  shownId = null;
  preparing = false;
  afterScan = null;
  known = null;
  decideInputs = null;
  singleMark = null;
  memos.clear();
  live.arrived = new Map();
  live.stages = new Map();
  live.decisions = new Map();
  live.scroll = 0;
  workspaceStore.set({ ...INITIAL });
}
