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
// Whatever this tab keeps in the browser's storage any page of its origin can read, also one
// that another program serves at the address while Zephlin is down (a reload then, a browser
// restoring its tabs): so after a restart the session opens nothing until this page wakes it
// with its resume secret, which the host gives each socket that opens and this page holds in
// its memory only. A page loaded since holds none, and opens again through the opening file.
interface Session {
  key: string;
  asset: string;
}

const SESSION_STORE = 'zl.session';
let session: Session | null = null;
let sessionReady: Promise<Session | null> | undefined;
let resumeSecret: string | null = null;
// A copy of this tab opened its socket after this one's: the secret this one held wakes nothing.
let twinned = false;

function keepSession(kept: Session): void {
  try {
    window.sessionStorage.setItem(SESSION_STORE, JSON.stringify(kept));
  } catch {
    /* kept in this page only */
  }
}

// The host's answer to a trade or a wake also carries the resume secret that the page holds
// from then on, so that a stop before its socket opens does not strand it.
function givenSession(given: (Partial<Session> & { resume?: unknown }) | null): Session | null {
  if (typeof given?.resume === 'string' && /^[0-9a-f]{32,}$/.test(given.resume)) resumeSecret = given.resume;
  return given && typeof given.key === 'string' && typeof given.asset === 'string' ? { key: given.key, asset: given.asset } : null;
}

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
    const traded = givenSession(r.ok ? ((await r.json()) as Partial<Session> & { resume?: unknown }) : null);
    if (traded) {
      keepSession(traded);
      return traded;
    }
  } catch {
    /* the host is gone: the tab's own session, if any */
  }
  return keptSession();
}

// Zephlin never registers a service worker, and one of the page's origin sees every request
// and answer of the page: one found here another program left while it answered at this
// address. The page gives it nothing: it removes every one and says so.
let workerSeen = false;

async function workerFound(): Promise<boolean> {
  const workers = typeof navigator === 'undefined' ? undefined : navigator.serviceWorker;
  if (!workers) return false;
  let found = !!workers.controller;
  try {
    const registrations = await workers.getRegistrations();
    found ||= registrations.length > 0;
    await Promise.all(registrations.map((r) => r.unregister().catch(() => false)));
  } catch {
    /* none can be listed where none can be registered */
  }
  if (found) workerSeen = true;
  return found;
}

function startSession(): Promise<Session | null> {
  if (sessionReady) return sessionReady;
  if (typeof window === 'undefined' || inWindow()) return (sessionReady = Promise.resolve(null));
  const code = new URLSearchParams(window.location.hash.slice(1)).get('code');
  if (!code) {
    session = keptSession();
    return (sessionReady = Promise.resolve(session));
  }
  window.history.replaceState(window.history.state, '', window.location.pathname + window.location.search);
  sessionReady = (async () => {
    if (await workerFound()) return null;
    session = await tradeCode(code);
    return session;
  })();
  return sessionReady;
}

// Taken from the address as soon as the page starts, before anything else reads or
// changes it.
void startSession();

// In a browser the bridge is the loopback host's WebSocket. Before the page sends its key or
// loads anew from whatever answers at its address, the host proves that it keeps this
// page's session: the page asks "/hello" with a fresh nonce and nothing else (not even the
// cookie), and checks the host's HMAC of it, keyed by the SHA-256 of the key, which only the
// program that gave the key keeps. The link is:
//   "connecting"  until the first proof and socket;
//   "open"        while the socket is;
//   "lost"        nothing answers (the program quit or ended): the page knocks every second
//                 and, once the program proves itself again, loads anew from it at the origin
//                 it runs on now, so that it shows what the program has kept;
//   "foreign"     something answers that cannot prove it: it is told nothing, the page
//                 stays as it is and goes on knocking;
//   "replaced"    another page has taken the program: this one takes no further change
//                 until it takes the program back;
//   "ended"       the program ended this page's session (endedStore says why);
//   "reloaded"    the program keeps this page's session from an earlier run, but this page
//                 was loaded since and cannot wake it: it opens again through the opening file;
//   "restarted"   the program started again but refused the secret this page holds (it kept
//                 no record of it): it opens again through the opening file;
//   "unkept"      the program is back but could not keep this page's woken session on its
//                 disk (unkeptStore says why): the page keeps its secret and tries again;
//   "cookies"     the program is back, but the browser's requests to this address carry so
//                 many cookies that another page planted here that it refuses them (431),
//                 also once the browser deleted them as that answer asked: the page keeps its
//                 secret, and opens again through the opening file, at a new address;
//   "moved"       the program runs at another port now (movedStore): another program held
//                 this address when it started, and this page cannot follow it there; or
//                 (standInStore) this address stood in for the program's own for the run
//                 that opened this page, and the program is back at its own;
//   "window"      the program's window holds the data folder (it proved so at this port):
//                 the page goes on knocking and comes back once the loopback host runs again;
//   "setaside"    the program found its record of this page's session damaged and set it
//                 aside: nothing is left to wake, and the page opens again through the file;
//   "twin"        the session is kept, but a copy of this tab (one session, two sockets)
//                 connected after this one and holds what wakes it: this one cannot;
//   "nosession"   this tab holds no session (an address from a bookmark or the history);
//   "worker"      a service worker that another program left at this origin was found (and
//                 removed) before the page traded its code or woke its session: it gave
//                 nothing, and opens again through the opening file.
// Every call fails at once while the link is not open, so that nothing the page does looks
// done without the program.
export type Link = 'connecting' | 'open' | 'lost' | 'foreign' | 'replaced' | 'ended' | 'reloaded' | 'unkept' | 'moved' | 'window' | 'setaside' | 'twin' | 'nosession' | 'worker' | 'restarted' | 'cookies';
export const linkStore = createStore<Link>('connecting');
// Why the session ended: its opening address was used again, it was closed too long, or it was
// among the oldest of more sessions than the program keeps.
export type Ended = 'spent' | 'idle' | 'crowded';
export const endedStore = createStore<Ended | null>(null);
const endedWhy = (why: unknown): Ended => (why === 'idle' || why === 'crowded' ? why : 'spent');
// Why the program could not keep what wakes this page's session (a full disk), as it said.
export const unkeptStore = createStore<string | null>(null);
// The port the program moved to, as it proved.
export const movedStore = createStore<number | null>(null);
// True when this page's address stood in for the program's own, to which it is back.
export const standInStore = createStore(false);
// True once another page has taken the program from this one: after a restart it still has.
export const replacedStore = createStore(false);
export const LINK_LOST = 'Zephlin is not running';
// The host's own answer to a call of a page that another page has taken the program from.
export const LINK_REPLACED = 'another page has taken Zephlin';
export const LINK_FOREIGN = "something else answers at Zephlin's address";
export const LINK_ENDED = "this page's session has ended";
export const NO_SESSION = 'this tab has no session of Zephlin';
export const LINK_RELOADED = 'this page was loaded again while Zephlin was not running';
export const LINK_WORKER = "another program left a service worker at this page's address";
export const LINK_RESTARTED = 'Zephlin started again and could not take this page back';
export const LINK_UNKEPT = "Zephlin could not keep this page's session";
export const LINK_TWIN = 'a copy of this tab holds its session';
export const LINK_MOVED = 'Zephlin moved to another address';
export const LINK_COOKIES = "cookies planted at Zephlin's address keep this page out";
export const LINK_WINDOW = "Zephlin's window has this data folder";
export const LINK_SET_ASIDE = "Zephlin set this page's session aside";
const LINK_ERRORS = new Set([LINK_LOST, LINK_REPLACED, LINK_FOREIGN, LINK_ENDED, LINK_RELOADED, NO_SESSION, LINK_WORKER, LINK_RESTARTED, LINK_UNKEPT, LINK_TWIN, LINK_MOVED, LINK_COOKIES, LINK_WINDOW, LINK_SET_ASIDE]);
const KNOCK_MS = 1000;

// True for the failure of a call that never reached the program that keeps this page.
export function isLinkError(e: unknown): boolean {
  return typeof e === 'string' && LINK_ERRORS.has(e);
}

const refusal: Record<Link, string | null> = {
  connecting: null,
  open: null,
  lost: LINK_LOST,
  foreign: LINK_FOREIGN,
  replaced: LINK_REPLACED,
  ended: LINK_ENDED,
  reloaded: LINK_RELOADED,
  unkept: LINK_UNKEPT,
  twin: LINK_TWIN,
  moved: LINK_MOVED,
  window: LINK_WINDOW,
  setaside: LINK_SET_ASIDE,
  nosession: NO_SESSION,
  worker: LINK_WORKER,
  restarted: LINK_RESTARTED,
  cookies: LINK_COOKIES,
};

let socket: WebSocket | null = null;
let socketOpen = false;
let returning = false;
// While a page that was replaced saves what it had not yet, its calls still go.
let handingOver = false;
const comebacks: (() => Promise<boolean>)[] = [];
const handovers: (() => Promise<unknown>)[] = [];
// The hand-over of a page that is let go (replaced, or its session ended), while it runs.
let handing: Promise<void> | null = null;

// Runs before the page loads anew once the program is back (each may call the back end);
// resolves to false when what it had to save was not kept, and then the page stays as it is
// rather than load anew and drop it.
export function onComeback(run: () => Promise<boolean>): void {
  comebacks.push(run);
}

// Runs when another page takes the program or the program ends this page's session, before
// this one lets it go: what this page shows as done and has not saved yet is saved then.
export function onHandover(run: () => Promise<unknown>): void {
  handovers.push(run);
}

// True while a call would go out over an open socket (in the window: always).
export function linkUp(): boolean {
  return inWindow() || (socketOpen && (linkStore.get() === 'open' || returning || handingOver));
}

async function comeBack(): Promise<void> {
  let kept = true;
  for (const run of comebacks) kept = (await run().catch(() => false)) && kept;
  returning = false;
  // Another page has the program now, or it has ended this page's session: the page stays and
  // says what it could not save.
  if (!awaiting(linkStore.get())) return;
  // A page that another took the program from while it was away hears so as it asks, which
  // fails the call but not its move: it asks again.
  if (kept && ((await hop()) || (socketOpen && linkStore.get() === 'replaced' && (await hop())))) return;
  // Lost again before the host answered: the page comes back once more when it can.
  if (!socketOpen || !awaiting(linkStore.get())) return;
  // The disk refused (or the host gave no address): what the page shows stays on screen,
  // and its next change tries again.
  linkStore.set('open');
}

// An address that the host gives for its own origin only: "/?open=<hex>", or the same under
// "http://<its name>:<port>".
const OPENING = /^(http:\/\/[a-z0-9.-]+\.localhost:\d+)?\/\?open=[0-9a-f]+$/;

// Loads this page anew at the origin of the program that runs now, which no other program
// could have served before it (the one this page waited on may have been): the host gives
// this session an address there that opens it once.
async function hop(): Promise<boolean> {
  const address = await channel.invoke<string>('session_hop').catch(() => null);
  if (typeof address !== 'string' || !OPENING.test(address)) return false;
  window.location.replace(address);
  return true;
}

function setLink(link: Link): void {
  linkStore.set(link);
  const why = refusal[link];
  if (why && !handingOver) channel.failPending(why);
}

const toHex = (bytes: ArrayBuffer | Uint8Array) => [...new Uint8Array(bytes)].map((b) => b.toString(16).padStart(2, '0')).join('');
const utf8 = (text: string) => new TextEncoder().encode(text);
// The program that moved to another port tells a tab left on this one where, by the same proof.
const MOVED = /^(moved|back)-\d{1,5}$/;
const PROVEN = ['current', 'replaced', 'asleep-current', 'asleep-replaced', 'ended-spent', 'ended-idle', 'ended-crowded', 'window', 'set-aside'];
// As many proofs as the program answers at most (kMaxProofs): two for each of the 32 sessions it
// keeps, 32 for those ended lately, 64 for those set aside with a damaged record.
const MAX_PROOFS = 160;

// While the page waits for the program that keeps it.
const awaiting = (link: Link) => link === 'lost' || link === 'foreign' || link === 'unkept' || link === 'window';

// Wakes the session that the program kept from an earlier run: it answers new parts (and a
// new cookie), which open it from now on; nothing when this page cannot wake it, and why when
// the program could not keep the wake (the secret still wakes it then). An answer lost on its
// way spends nothing either: the program takes the same secret again until this page shows
// it has the new parts. 'cookies': the request was too large for the program to read, for
// cookies that another page planted at this address (the answer asks the browser to delete
// them, so the secret is worth trying once more).
async function wake(secret: string): Promise<Session | 'unreachable' | 'cookies' | { unkept: string } | null> {
  let r: Response;
  try {
    r = await fetch('/session', { method: 'POST', headers: { 'X-Zephlin-Resume': secret }, credentials: 'same-origin', cache: 'no-store', redirect: 'error' });
  } catch {
    return 'unreachable';
  }
  if (r.status === 431) return 'cookies';
  if (r.status === 503) {
    const why = ((await r.json().catch(() => null)) as { error?: unknown } | null)?.error;
    return { unkept: typeof why === 'string' ? why : 'space:' };
  }
  if (!r.ok) return null;
  const answer = (await r.json().catch(() => undefined)) as (Partial<Session> & { resume?: unknown }) | null | undefined;
  if (answer === undefined) return 'unreachable';
  const woken = givenSession(answer);
  if (woken) keepSession(woken);
  return woken;
}

// What answers at the page's address: nothing, something that cannot prove it keeps this
// session, or the program with the session's state.
export async function proveHost(key: string): Promise<'unreachable' | 'foreign' | { state: string }> {
  const nonce = toHex(crypto.getRandomValues(new Uint8Array(16)));
  let answer: Response;
  try {
    answer = await fetch(`/hello?nonce=${nonce}`, { credentials: 'omit', cache: 'no-store', redirect: 'error' });
  } catch {
    return 'unreachable';
  }
  let proofs: unknown;
  try {
    proofs = ((await answer.json()) as { proofs?: unknown }).proofs;
  } catch {
    return 'foreign';
  }
  if (!answer.ok || !Array.isArray(proofs)) return 'foreign';
  const mark = await crypto.subtle.digest('SHA-256', utf8(key));
  const mac = await crypto.subtle.importKey('raw', mark, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  // One MAC for each state named, however many sessions' proofs name it.
  const expected = new Map<string, string>();
  for (const p of proofs.slice(0, MAX_PROOFS) as { state?: unknown; mac?: unknown }[]) {
    if (typeof p?.state !== 'string' || typeof p.mac !== 'string' || !(PROVEN.includes(p.state) || MOVED.test(p.state))) continue;
    let ours = expected.get(p.state);
    if (ours === undefined) {
      ours = toHex(await crypto.subtle.sign('HMAC', mac, utf8(`zephlin-host-proof\n${nonce}\n${p.state}`)));
      expected.set(p.state, ours);
    }
    if (ours === p.mac) return { state: p.state };
  }
  return 'foreign';
}

// Lets the program go: to another page (replaced) or because it ended this page's session.
// With `handover` the program waits while the page saves what it shows as done and has not
// saved yet; without, nothing more can be saved, and the page says what was not kept.
function letGo(link: 'replaced' | 'ended', handover: boolean): Promise<void> {
  const why = link === 'replaced' ? LINK_REPLACED : LINK_ENDED;
  if (link === 'replaced') replacedStore.set(true);
  handingOver = handover;
  linkStore.set(link);
  if (!handover) {
    channel.failPending(why);
    return Promise.resolve();
  }
  handing = (async () => {
    for (const run of handovers) await run().catch(() => undefined);
    handingOver = false;
    await channel.invoke('session_release').catch(() => undefined);
    channel.failPending(why);
    handing = null;
  })();
  return handing;
}

// The host's first word on every socket: what wakes this page's session after a restart.
channel.listen('session-resume', (secret) => {
  if (typeof secret !== 'string' || !/^[0-9a-f]{32,}$/.test(secret)) return;
  resumeSecret = secret;
  twinned = false;
  unkeptStore.set(null);
});
// The program could not keep a new secret for this socket: the one held before still counts.
channel.listen('session-resume-unkept', (why) => {
  if (typeof why === 'string') unkeptStore.set(why);
});
// A copy of this tab opened a socket of the same session, and holds what wakes it now.
channel.listen('session-twin', () => {
  resumeSecret = null;
  twinned = true;
});
channel.listen('session-replaced', (payload) => {
  if (linkStore.get() === 'replaced' || linkStore.get() === 'ended') return;
  void letGo('replaced', !!(payload as { handover?: boolean } | null)?.handover);
});
// The program ends this page's session (its opening address was used again): it lets the page
// save what it had not first, as a replaced one does.
channel.listen('session-ended', (payload) => {
  if (linkStore.get() === 'ended') return;
  const p = payload as { why?: unknown; handover?: boolean } | null;
  endedStore.set(endedWhy(p?.why));
  void letGo('ended', !!p?.handover);
});

// Takes the program back from the page that took it: the host gives an address that opens
// this page anew (it works once, like the opening file's).
export async function takeBack(): Promise<void> {
  // What the page saves as it hands over is saved before it opens anew.
  if (handing) await handing;
  if (!socket) throw LINK_LOST;
  const address = await channel.invoke<string>('session_take_back');
  if (typeof address !== 'string' || !OPENING.test(address)) throw LINK_REPLACED;
  window.location.assign(address);
}

let connecting = false;

function openSocket(key: string): void {
  const { protocol, host } = window.location;
  // The session's key travels as a second subprotocol; the host answers the first.
  const opened = new WebSocket(`${protocol === 'https:' ? 'wss' : 'ws'}://${host}/ws`, ['zephlin', `zl-session.${key}`]);
  socket = opened;
  const back = awaiting(linkStore.get());
  opened.onopen = () => {
    socketOpen = true;
    channel.attach((text) => opened.send(text));
    if (back) {
      returning = true;
      void comeBack();
      return;
    }
    if (linkStore.get() === 'connecting') linkStore.set('open');
  };
  opened.onmessage = (e) => channel.receive(String(e.data));
  opened.onclose = () => {
    if (socket !== opened) return;
    socket = null;
    socketOpen = false;
    channel.detach();
    handingOver = false;
    // An ended session has nothing to come back to.
    if (linkStore.get() === 'ended') {
      channel.failPending(LINK_ENDED);
      return;
    }
    setLink('lost');
    setTimeout(connect, KNOCK_MS);
  };
}

function connect(): void {
  // An ended session stays ended for the page's life.
  const now = linkStore.get();
  if (socket || connecting || typeof window === 'undefined' || inWindow() || now === 'ended' || now === 'worker' || now === 'moved' || now === 'setaside') return;
  connecting = true;
  void link().finally(() => (connecting = false));
}

async function link(): Promise<void> {
  await startSession();
  const key = session?.key;
  if (!key) {
    setLink(workerSeen ? 'worker' : 'nosession');
    return;
  }
  const proof = await proveHost(key);
  if (socket) return;
  if (proof === 'unreachable' || proof === 'foreign') {
    setLink(proof === 'unreachable' ? 'lost' : 'foreign');
    setTimeout(connect, KNOCK_MS);
    return;
  }
  if (MOVED.test(proof.state)) {
    const [how, to] = proof.state.split('-');
    movedStore.set(Number(to));
    standInStore.set(how === 'back');
    setLink('moved');
    return;
  }
  if (proof.state === 'set-aside') {
    setLink('setaside');
    return;
  }
  // The window may quit and the loopback host start again: the page knocks on.
  if (proof.state === 'window') {
    setLink('window');
    setTimeout(connect, KNOCK_MS);
    return;
  }
  if (proof.state.startsWith('ended-')) {
    endedStore.set(endedWhy(proof.state.slice('ended-'.length)));
    setLink('ended');
    return;
  }
  if (!proof.state.startsWith('asleep-')) {
    openSocket(key);
    return;
  }
  // Sent only to the host that has proven itself, which spends it, and never through a
  // worker that another program left here while it held the address.
  if (await workerFound()) {
    resumeSecret = null;
    setLink('worker');
    return;
  }
  const secret = resumeSecret;
  resumeSecret = null;
  let woken = secret ? await wake(secret) : null;
  // The browser has deleted the cookies of the address, as that answer asked.
  if (woken === 'cookies' && secret) woken = await wake(secret);
  if (woken === 'cookies') {
    resumeSecret = secret;
    setLink('cookies');
  } else if (woken === 'unreachable') {
    resumeSecret = secret;
    setLink('lost');
    setTimeout(connect, KNOCK_MS);
  } else if (woken && 'unkept' in woken) {
    resumeSecret = secret;
    unkeptStore.set(woken.unkept);
    setLink('unkept');
    setTimeout(connect, KNOCK_MS);
  } else if (!woken) {
    // Only a page that holds no secret was loaded again; one whose secret the program no
    // longer takes was not, and one whose copy took the secret says so.
    setLink(twinned ? 'twin' : secret ? 'restarted' : 'reloaded');
  } else {
    unkeptStore.set(null);
    session = woken;
    openSocket(woken.key);
  }
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const w = typeof window === 'undefined' ? undefined : window.__ZEPHLIN__;
  if (w) return w.invoke(cmd, args) as Promise<T>;
  connect();
  const why = refusal[linkStore.get()];
  if (why && !returning && !handingOver) return Promise.reject(why);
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
