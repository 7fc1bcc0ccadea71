// The page's only way to the back end: invoke a command, listen to an event, and the shell's
// own functions (dialogs, opening a link, the window's theme and dragging, file URLs).
// Inside the window the host provides window.__ZEPHLIN__ (its one ordered channel); in a
// browser the page speaks the same messages over the loopback host's WebSocket.
import { Channel, type EventHandler } from './channel';
import appConfig from '../../../config/app-config.json';
import { createStore } from '../stores/store';

interface WindowBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): unknown;
  convertFileSrc?(path: string): string;
}

declare global {
  interface Window {
    __ZEPHLIN__?: WindowBridge;
  }
}

const channel = new Channel();

export function inWindow(): boolean {
  return typeof window !== 'undefined' && !!window.__ZEPHLIN__;
}

// In a browser, the loopback host's session: the address the host opens with carries a
// one-time code in its fragment, which the page trades at once for the session's key and
// asset path (the code is then spent: the browser's history keeps nothing that opens the
// session). They stay with this tab (a reload keeps them, another site never sees them).
// The host's cookie alone opens nothing but the page's files.
interface Session {
  key: string;
  asset: string;
}

const SESSION_STORE = 'zl.session';
let session: Session | null = null;
let sessionReady: Promise<Session | null> | undefined;
let sessionKnown = false;

function keptSession(): Session | null {
  try {
    const kept = JSON.parse(window.sessionStorage.getItem(SESSION_STORE) ?? 'null') as Partial<Session> | null;
    if (kept && typeof kept.key === 'string' && typeof kept.asset === 'string') return { key: kept.key, asset: kept.asset };
  } catch {
    /* no storage here */
  }
  return null;
}

async function tradeCode(code: string): Promise<Session | null> {
  try {
    const r = await fetch('/session', { method: 'POST', headers: { 'X-Zephlin-Code': code }, credentials: 'same-origin', cache: 'no-store' });
    const given = r.ok ? ((await r.json()) as Partial<Session>) : null;
    if (given && typeof given.key === 'string' && typeof given.asset === 'string') {
      const traded = { key: given.key, asset: given.asset };
      try {
        window.sessionStorage.setItem(SESSION_STORE, JSON.stringify(traded));
      } catch {
        /* kept in this page only */
      }
      return traded;
    }
  } catch {
    /* the host is gone: the tab's own session, if any */
  }
  return keptSession();
}

function startSession(): Promise<Session | null> {
  if (sessionReady) return sessionReady;
  if (typeof window === 'undefined' || inWindow()) return (sessionReady = Promise.resolve(null));
  const code = new URLSearchParams(window.location.hash.slice(1)).get('code');
  if (!code) {
    session = keptSession();
    sessionKnown = true;
    return (sessionReady = Promise.resolve(session));
  }
  window.history.replaceState(window.history.state, '', window.location.pathname + window.location.search);
  sessionReady = tradeCode(code).then((s) => {
    session = s;
    sessionKnown = true;
    return s;
  });
  return sessionReady;
}

// Taken from the address as soon as the page starts, before anything else reads or
// changes it.
void startSession();

// In a browser the bridge is the loopback host's WebSocket: "open" while it is, "lost" from
// the moment it closed (the program quit or ended). While lost every call fails at once, so
// that nothing the page does looks done without the program, and the page knocks again
// every second; once the program answers again the page loads anew from it, so that it
// shows what the program has kept.
export type Link = 'connecting' | 'open' | 'lost';
export const linkStore = createStore<Link>('connecting');
export const LINK_LOST = 'Zephlin is not running';
const KNOCK_MS = 1000;

let socket: WebSocket | null = null;
let returning = false;
const comebacks: (() => Promise<unknown>)[] = [];

// Runs before the page loads anew once the program is back (each may call the back end).
export function onComeback(run: () => Promise<unknown>): void {
  comebacks.push(run);
}

async function comeBack(): Promise<void> {
  for (const run of comebacks) await run().catch(() => undefined);
  window.location.reload();
}

// The socket waits for the session's key, which a first load trades its code for.
let connecting = false;

function connect(): void {
  if (socket || connecting || typeof window === 'undefined' || inWindow()) return;
  if (!sessionKnown) {
    connecting = true;
    void startSession().then(() => {
      connecting = false;
      connect();
    });
    return;
  }
  const { protocol, host } = window.location;
  // The session's key travels as a second subprotocol; the host answers the first.
  const key = session?.key;
  const opened = new WebSocket(`${protocol === 'https:' ? 'wss' : 'ws'}://${host}/ws`, key ? ['zephlin', `zl-session.${key}`] : []);
  socket = opened;
  opened.onopen = () => {
    const back = linkStore.get() === 'lost';
    channel.attach((text) => opened.send(text));
    if (back) {
      returning = true;
      void comeBack();
      return;
    }
    linkStore.set('open');
  };
  opened.onmessage = (e) => channel.receive(String(e.data));
  opened.onclose = () => {
    if (socket !== opened) return;
    socket = null;
    channel.detach();
    linkStore.set('lost');
    channel.failPending(LINK_LOST);
    setTimeout(connect, KNOCK_MS);
  };
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const w = typeof window === 'undefined' ? undefined : window.__ZEPHLIN__;
  if (w) return w.invoke(cmd, args) as Promise<T>;
  connect();
  if (linkStore.get() === 'lost' && !returning) return Promise.reject(LINK_LOST);
  return channel.invoke<T>(cmd, args);
}

// Resolves to the function that stops listening.
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const w = typeof window === 'undefined' ? undefined : window.__ZEPHLIN__;
  if (w) {
    const stop = await w.listen(event, handler as EventHandler);
    return typeof stop === 'function' ? (stop as () => void) : () => {};
  }
  connect();
  return channel.listen(event, handler as EventHandler);
}

export interface OpenOptions {
  directory?: boolean;
  // A folder to write into, which the user may make in the dialog.
  canCreateDirectories?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

export interface SaveOptions {
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

// In a browser there is no system dialog: the page asks with the browser's prompt, which a
// test answers like any other dialog. The page installs the road that completes and checks
// the typed path (it needs the page's texts); until then the answer is taken as typed.
export type BrowserAsk = (kind: 'folder' | 'target' | 'file' | 'save', question: string, suggested: string) => Promise<string | null>;

let browserAsk: BrowserAsk = async (_kind, question, suggested) => {
  const answer = window.prompt(question, suggested);
  return answer && answer.trim() ? answer.trim() : null;
};

export function setBrowserAsk(ask: BrowserAsk): void {
  browserAsk = ask;
}

export async function openDialog(options: OpenOptions): Promise<string | string[] | null> {
  if (!inWindow()) return browserAsk(options.directory ? (options.canCreateDirectories ? 'target' : 'folder') : 'file', options.title ?? '', options.defaultPath ?? '');
  return invoke<string | string[] | null>('plugin:dialog|open', { ...options });
}

export async function saveDialog(options: SaveOptions): Promise<string | null> {
  if (!inWindow()) return browserAsk('save', options.title ?? '', options.defaultPath ?? '');
  return invoke<string | null>('plugin:dialog|save', { ...options });
}

export async function openUrl(url: string): Promise<void> {
  if (!/^(https?:|mailto:)/i.test(url)) return;
  if (!inWindow()) {
    window.open(url, '_blank', 'noopener');
    return;
  }
  await invoke('plugin:opener|open_url', { url });
}

export function appVersion(): Promise<string> {
  return Promise.resolve(appConfig.version);
}

export type WindowTheme = 'light' | 'dark' | null;

export async function setWindowTheme(theme: WindowTheme): Promise<void> {
  if (!inWindow()) return;
  await invoke('plugin:window|set_theme', { theme });
}

export async function startDragging(): Promise<void> {
  if (!inWindow()) return;
  await invoke('plugin:window|start_dragging', {});
}

// A file path as the address the page loads it from (the host's local-file protocol).
export function fileUrl(path: string): string {
  const w = typeof window === 'undefined' ? undefined : window.__ZEPHLIN__;
  if (w?.convertFileSrc) return w.convertFileSrc(path);
  const asset = session?.asset;
  return `/asset${asset ? `/${asset}` : ''}${path.split('/').map(encodeURIComponent).join('/')}`;
}

// The shell's drag-and-drop events over the window: "drag-enter", "drag-leave" and
// "drag-drop" with {paths}.
export const DRAG_EVENTS = { enter: 'drag-enter', leave: 'drag-leave', drop: 'drag-drop' } as const;
