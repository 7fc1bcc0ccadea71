// The project list: one JSON document the back end keeps verbatim in "projects.json". The
// page loads it once, cleans it (expired bin entries, stars without a keep), and saves the
// whole document 300 ms after the last change, one save in flight at a time. A save that the
// disk refused is tried again every few seconds, at once when the user comes back to the
// tab, and before the tab goes away or the program quits, until one is kept: marks made on a
// full disk reach it once there is room, without another change.
//
// A file that cannot be read, or that does not parse and cannot be set aside, makes the store
// read-only for this page life: an empty list must never be written over the user's projects.
import { invoke, isLinkError, LINK_ENDED, LINK_LOST, linkUp } from '../bridge/bridge';
import { errorText } from '../lib/errors';
import { pickFolder } from './picker';
import { readKey } from './storage';
import { createStore } from './store';

export type Mark = 'keep' | 'review' | 'reject';

export interface Project {
  id: string;
  name: string;
  folders: string[];
  overrides: Record<string, Mark>;
  keepRatio: number;
  count: number;
  updated: number;
  trashed?: number;
  cover?: string[];
  stars?: Record<string, number>;
  keepCap?: number;
  onePerGroup?: boolean;
  pickMode?: 'diverse' | 'best';
  sort?: 'group' | 'order' | 'time' | 'score';
  style?: string;
  note?: string;
  learn?: boolean;
  search?: boolean;
}

export interface ProjectsState {
  loaded: boolean;
  projects: Project[];
  activeId: string | null;
  saveError: string | null;
  // "corrupt" when the file was set aside; an error text when it could not be read.
  loadError: string | null;
  readOnly: boolean;
  // The document as the back end last took it (loaded, or a save it answered): what the page
  // shows beyond it has not reached the disk.
  saved: string | null;
  // A save in flight.
  saving: boolean;
  // The last save went out and its answer was lost with the program: it may have been kept.
  unanswered: boolean;
}

export const BIN_MS = 604_800_000;
export const BIN_DAYS = 7;
const STORAGE_KEY = 'zl.projects';
const SAVE_DELAY = 300;
export const RETRY_DELAY = 5000;

export const projectsStore = createStore<ProjectsState>({
  loaded: false,
  projects: [],
  activeId: null,
  saveError: null,
  loadError: null,
  readOnly: false,
  saved: null,
  saving: false,
  unanswered: false,
});

const patch = (p: Partial<ProjectsState>) => projectsStore.update((s) => ({ ...s, ...p }));

export const inBin = (p: Project, now = Date.now()) => p.trashed !== undefined && now - p.trashed < BIN_MS;
const expired = (p: Project, now: number) => p.trashed !== undefined && now - p.trashed >= BIN_MS;

export function lastPart(path: string): string {
  const parts = path.split('/').filter((s) => s !== '');
  return parts.length ? parts[parts.length - 1]! : path;
}

export function newId(now = Date.now()): string {
  let tail = '';
  for (let i = 0; i < 4; i += 1) tail += Math.floor(Math.random() * 36).toString(36);
  return `p${now.toString(36)}${tail}`;
}

// Every starred photo is a kept one. A project that already holds to that is returned as it
// is; otherwise stars on photos marked other than keep go, and the rest are marked keep.
export function normaliseStars(p: Project): Project {
  const stars = p.stars;
  if (!stars) return p;
  const paths = Object.keys(stars);
  if (paths.every((k) => p.overrides[k] === 'keep')) return p;
  const kept: Record<string, number> = {};
  const overrides = { ...p.overrides };
  for (const k of paths) {
    const o = p.overrides[k];
    if (o !== undefined && o !== 'keep') continue;
    kept[k] = stars[k]!;
    overrides[k] = 'keep';
  }
  return { ...p, stars: kept, overrides };
}

interface Doc {
  projects: Project[];
  activeId: string | null;
}

// Answers the cleaned document and whether cleaning changed it, or null when it does not parse.
export function parseDoc(text: string, now = Date.now()): { doc: Doc; purged: boolean } | null {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof raw !== 'object' || raw === null || !Array.isArray((raw as Doc).projects)) return null;
  const given = (raw as Doc).projects.filter((p): p is Project => typeof p === 'object' && p !== null);
  let purged = given.length !== (raw as Doc).projects.length;
  const projects: Project[] = [];
  for (const p of given) {
    if (expired(p, now)) {
      purged = true;
      continue;
    }
    const clean = normaliseStars({ ...p, overrides: p.overrides ?? {}, folders: p.folders ?? [] });
    if (clean.stars !== p.stars) purged = true;
    projects.push(clean);
  }
  const active = (raw as Doc).activeId;
  const named = projects.find((p) => p.id === active);
  return { doc: { projects, activeId: named && !inBin(named, now) ? named.id : null }, purged };
}

const docText = (s: ProjectsState) => JSON.stringify({ projects: s.projects, activeId: s.activeId });

// --- saving ----------------------------------------------------------------------------

let timer: ReturnType<typeof setTimeout> | null = null;
let running: Promise<void> | null = null;
let again = false;
let retry: ReturnType<typeof setTimeout> | null = null;

const refused = (s: ProjectsState) => !s.readOnly && diskRefusal(s.saveError) !== null;

// After each save: the next try is set while the disk refuses, and goes once it has taken one.
function armRetry(): void {
  const waiting = refused(projectsStore.get());
  if (waiting && !retry) {
    retry = setTimeout(() => {
      retry = null;
      void retryRefused();
    }, RETRY_DELAY);
  } else if (!waiting && retry) {
    clearTimeout(retry);
    retry = null;
  }
}

// The refused save tried again now (the user is back at the tab, or its turn came); a save
// that waits or runs is that try already.
export function retryRefused(): Promise<void> {
  if (!refused(projectsStore.get()) || timer) return running ?? Promise.resolve();
  return saveNow();
}

function scheduleSave(): void {
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    void saveNow();
  }, SAVE_DELAY);
}

function saveNow(): Promise<void> {
  const s = projectsStore.get();
  if (s.readOnly) {
    patch({ saveError: s.loadError });
    return Promise.resolve();
  }
  if (running) {
    again = true;
    return running;
  }
  running = (async () => {
    patch({ saving: true });
    do {
      again = false;
      const json = docText(projectsStore.get());
      const sent = linkUp();
      try {
        await invoke('projects_save', { json });
        patch({ saveError: null, saved: json, unanswered: false });
      } catch (e) {
        // A save that went out and lost its answer with the socket may have been kept; once one
        // may have been, a later refusal does not tell that it was not.
        const cut = sent && (e === LINK_LOST || e === LINK_ENDED);
        patch({ saveError: errorText(e), unanswered: projectsStore.get().unanswered || cut });
      }
    } while (again);
    running = null;
    patch({ saving: false });
    armRetry();
  })();
  return running;
}

// What is on screen but has not reached the back end (its save waits, or failed): saved now,
// its request sent before this returns, so that a page going away still hands it over.
// Resolves to whether everything the page shows has reached it.
export async function saveUnsaved(): Promise<boolean> {
  if (timer || projectsStore.get().saveError) {
    if (timer) clearTimeout(timer);
    timer = null;
    await saveNow();
  } else {
    await running;
  }
  const s = projectsStore.get();
  return s.readOnly || !s.saveError;
}

// The tab goes away: what it has not seen kept is sent now, beside a save still on its way
// too, since the page will never hear that one's answer (a refusal, perhaps) to send it again.
export function saveBeforeLeaving(): void {
  const s = projectsStore.get();
  if (!s.loaded || s.readOnly) return;
  if (timer) clearTimeout(timer);
  timer = null;
  const json = docText(s);
  if (!running) {
    if (json !== s.saved || s.saveError) void saveNow();
    return;
  }
  invoke('projects_save', { json }).catch(() => {});
}

// The failure of the last save when the disk refused it (or the back end could not write),
// not when the program was never reached or its answer was lost: the page says that apart.
export function diskRefusal(saveError: string | null): string | null {
  return saveError && !isLinkError(saveError) ? saveError : null;
}

export interface UnsavedPhoto {
  project: string;
  photo: string;
  mark: Mark | null;
  stars?: number;
}

// What the page shows as done beyond what the back end took: the photos whose marks or stars
// changed and the other projects changed, added or removed (by name); `uncertain` when the
// last save went out and its answer was lost, so it may have been kept after all.
export interface Unsaved {
  photos: UnsavedPhoto[];
  projects: string[];
  uncertain: boolean;
}

// Changes that the page makes by itself as it shows a project, not the user's.
const BOOKKEEPING = new Set(['overrides', 'stars', 'updated', 'count', 'cover']);

export function unsavedChanges(s: ProjectsState): Unsaved | null {
  if (!s.loaded || s.readOnly || s.saved === null || docText(s) === s.saved) return null;
  const before = new Map((parseDoc(s.saved)?.doc.projects ?? []).map((p) => [p.id, p]));
  const photos: UnsavedPhoto[] = [];
  const projects: string[] = [];
  for (const p of s.projects) {
    const was = before.get(p.id);
    before.delete(p.id);
    if (!was) {
      projects.push(p.name);
      continue;
    }
    const keys = new Set([...Object.keys(p.overrides), ...Object.keys(was.overrides), ...Object.keys(p.stars ?? {}), ...Object.keys(was.stars ?? {})]);
    for (const k of [...keys].sort()) {
      const stars = p.stars?.[k];
      if (p.overrides[k] === was.overrides[k] && stars === was.stars?.[k]) continue;
      photos.push({ project: p.name, photo: lastPart(k), mark: p.overrides[k] ?? null, ...(stars !== was.stars?.[k] ? { stars: stars ?? 0 } : {}) });
    }
    const fields = new Set([...Object.keys(p), ...Object.keys(was)].filter((k) => !BOOKKEEPING.has(k)));
    const same = [...fields].every((k) => JSON.stringify(p[k as keyof Project]) === JSON.stringify(was[k as keyof Project]));
    if (!same) projects.push(p.name);
  }
  for (const gone of before.values()) projects.push(gone.name);
  if (photos.length === 0 && projects.length === 0) return null;
  return { photos, projects, uncertain: s.unanswered };
}

function change(next: (s: ProjectsState) => Partial<ProjectsState>): void {
  patch(next(projectsStore.get()));
  scheduleSave();
}

// --- loading ---------------------------------------------------------------------------

let loading: Promise<void> | null = null;

async function readDoc(): Promise<{ text: string | null; migrated: boolean; loadError: string | null; readOnly: boolean } | null> {
  let stored: string | null;
  try {
    const answer = await invoke<string | null | { set_aside?: unknown }>('projects_load');
    // A file that was not even text: the back end has set it aside already.
    if (answer && typeof answer === 'object') return { text: null, migrated: false, loadError: 'corrupt', readOnly: false };
    stored = answer;
  } catch (e) {
    // The program was never reached: nothing is known of the file, which the page says
    // over everything; it loads anew once the program is back.
    if (isLinkError(e)) return null;
    return { text: null, migrated: false, loadError: errorText(e), readOnly: true };
  }
  if (stored === null || stored === undefined) {
    const old = readKey(STORAGE_KEY);
    return { text: old, migrated: old !== null && parseDoc(old) !== null, loadError: null, readOnly: false };
  }
  if (parseDoc(stored) !== null) return { text: stored, migrated: false, loadError: null, readOnly: false };
  try {
    await invoke('projects_quarantine');
    return { text: null, migrated: false, loadError: 'corrupt', readOnly: false };
  } catch (e) {
    return { text: null, migrated: false, loadError: errorText(e), readOnly: true };
  }
}

export function loadProjects(): Promise<void> {
  loading ??= (async () => {
    const read = await readDoc();
    if (!read) return;
    const { text, migrated, loadError, readOnly } = read;
    const parsed = text === null ? null : parseDoc(text);
    const doc = parsed?.doc ?? { projects: [], activeId: null };
    const removed = text === null ? [] : removedBy(text, doc.projects);
    patch({ ...doc, loaded: true, saveError: null, loadError, readOnly, saved: docText({ ...projectsStore.get(), ...doc }) });
    if (!readOnly && (migrated || parsed?.purged)) await saveNow();
    forget(removed);
  })();
  return loading;
}

function removedBy(text: string, kept: Project[]): Project[] {
  try {
    const all = (JSON.parse(text) as Doc).projects;
    const ids = new Set(kept.map((p) => p.id));
    return all.filter((p) => !ids.has(p.id));
  } catch {
    return [];
  }
}

// --- operations ------------------------------------------------------------------------

function forget(removed: Project[]): void {
  const dirs = removed.flatMap((p) => p.folders ?? []);
  if (dirs.length === 0) return;
  const keep = projectsStore.get().projects.flatMap((p) => p.folders);
  invoke('forget_folders', { dirs, keep }).catch(() => {});
}

function removeWhere(drop: (p: Project) => boolean): void {
  const s = projectsStore.get();
  const removed = s.projects.filter(drop);
  if (removed.length === 0) return;
  const projects = s.projects.filter((p) => !drop(p));
  const activeId = projects.some((p) => p.id === s.activeId) ? s.activeId : null;
  change(() => ({ projects, activeId }));
  forget(removed);
}

export function createProject(name: string, folders: string[]): Project {
  const now = Date.now();
  const p: Project = { id: newId(now), name, folders: [...new Set(folders)], overrides: {}, keepRatio: 0.3, count: 0, updated: now };
  change((s) => ({ projects: [...s.projects, p], activeId: p.id }));
  return p;
}

export function updateProject(id: string, fields: Partial<Project>): void {
  change((s) => ({ projects: s.projects.map((p) => (p.id === id ? { ...p, ...fields, updated: Date.now() } : p)) }));
}

export function renameProject(id: string, name: string): boolean {
  const trimmed = name.trim();
  if (!trimmed) return false;
  updateProject(id, { name: trimmed });
  return true;
}

export function trashProject(id: string): void {
  change((s) => ({
    projects: s.projects.map((p) => (p.id === id ? { ...p, trashed: Date.now() } : p)),
    activeId: s.activeId === id ? null : s.activeId,
  }));
}

export function restoreProject(id: string): void {
  change((s) => ({
    projects: s.projects.map((p) => {
      if (p.id !== id) return p;
      const rest = { ...p };
      delete rest.trashed;
      return rest;
    }),
  }));
}

export const deleteProject = (id: string) => removeWhere((p) => p.id === id);
export const emptyBin = () => removeWhere((p) => p.trashed !== undefined);

export function purgeExpired(now = Date.now()): void {
  if (!projectsStore.get().loaded) return;
  removeWhere((p) => expired(p, now));
}

export const setActive = (id: string | null) => change(() => ({ activeId: id }));
export const clearActiveProject = () => setActive(null);

export async function newProjectFromFolder(): Promise<boolean> {
  const dir = await pickFolder();
  if (!dir) return false;
  createProject(lastPart(dir), [dir]);
  return true;
}

export async function openFolders(paths: string[]): Promise<boolean> {
  if (paths.length === 0) return false;
  if (paths.length === 1) {
    const same = projectsStore.get().projects.find((p) => !p.trashed && p.folders.length === 1 && p.folders[0] === paths[0]);
    if (same) {
      setActive(same.id);
      return true;
    }
  }
  createProject(lastPart(paths[0]!), paths);
  return true;
}

let sampleId: string | null = null;

// True once the sample project is open; else why its photos could not be written (a full data
// disk, most likely), for the welcome screen to say.
export async function openSamples(name: string): Promise<true | string> {
  let dir: string;
  try {
    dir = await invoke<string>('samples_folder');
  } catch (e) {
    return errorText(e);
  }
  const same = projectsStore.get().projects.find((p) => !p.trashed && p.folders.length === 1 && p.folders[0] === dir);
  if (same) {
    setActive(same.id);
    return true;
  }
  const p = createProject(name, [dir]);
  updateProject(p.id, { onePerGroup: true });
  sampleId = p.id;
  return true;
}

export function takeSampleFlag(id: string): boolean {
  if (sampleId !== id) return false;
  sampleId = null;
  return true;
}

// The names the frame already used.
export const openFoldersAsProject = openFolders;
export const purgeExpiredBin = () => purgeExpired();

export function resetProjectsForTests(): void {
  if (timer) clearTimeout(timer);
  timer = null;
  if (retry) clearTimeout(retry);
  retry = null;
  running = null;
  again = false;
  loading = null;
  sampleId = null;
  projectsStore.set({ loaded: false, projects: [], activeId: null, saveError: null, loadError: null, readOnly: false, saved: null, saving: false, unanswered: false });
}
