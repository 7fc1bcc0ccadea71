// The page's only way to the back end: invoke a command, listen to an event, and the shell's
// own functions (dialogs, opening a link, the window's theme and dragging, file URLs).
// Inside the window the channel is the web view's script message handler "zephlin" (the host
// answers through window.__zephlin.receive); in a browser it is the loopback host's WebSocket.
import { Channel, type EventHandler } from './channel';
import appConfig from '../../../config/app-config.json';

interface WebKitHandler {
  postMessage(text: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { zephlin?: WebKitHandler } };
    __zephlin?: { receive(text: string): void };
  }
}

const channel = new Channel();

export function inWindow(): boolean {
  return typeof window !== 'undefined' && !!window.webkit?.messageHandlers?.zephlin;
}

let connected = false;

function connectSocket(): void {
  const { protocol, host, search } = window.location;
  // The session cookie authenticates the socket; a token still in the address (a page opened
  // before the host redirected it) is passed on.
  const token = new URLSearchParams(search).get('token');
  const url = `${protocol === 'https:' ? 'wss' : 'ws'}://${host}/ws${token ? `?token=${encodeURIComponent(token)}` : ''}`;
  const socket = new WebSocket(url);
  socket.onopen = () => channel.attach((text) => socket.send(text));
  socket.onmessage = (e) => channel.receive(String(e.data));
  socket.onclose = () => {
    channel.detach();
    channel.failPending('the connection to Zephlin was closed');
  };
}

function connect(): void {
  if (connected || typeof window === 'undefined') return;
  connected = true;
  window.__zephlin = { receive: (text) => channel.receive(text) };
  const handler = window.webkit?.messageHandlers?.zephlin;
  if (handler) channel.attach((text) => handler.postMessage(text));
  else connectSocket();
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  connect();
  return channel.invoke<T>(cmd, args);
}

// Resolves to the function that stops listening.
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  connect();
  return Promise.resolve(channel.listen(event, handler as EventHandler));
}

export interface OpenOptions {
  directory?: boolean;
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
// test answers like any other dialog.
function browserPrompt(title: string | undefined, defaultPath: string | undefined): string | null {
  const answer = window.prompt(title ?? '', defaultPath ?? '');
  return answer && answer.trim() ? answer.trim() : null;
}

export async function openDialog(options: OpenOptions): Promise<string | string[] | null> {
  if (!inWindow()) return browserPrompt(options.title, options.defaultPath);
  return invoke<string | string[] | null>('dialog_open', { ...options });
}

export async function saveDialog(options: SaveOptions): Promise<string | null> {
  if (!inWindow()) return browserPrompt(options.title, options.defaultPath);
  return invoke<string | null>('dialog_save', { ...options });
}

export async function openUrl(url: string): Promise<void> {
  if (!/^(https?:|mailto:)/i.test(url)) return;
  if (!inWindow()) {
    window.open(url, '_blank', 'noopener');
    return;
  }
  await invoke('open_url', { url });
}

export function appVersion(): Promise<string> {
  return Promise.resolve(appConfig.identity.version);
}

export type WindowTheme = 'light' | 'dark' | null;

export async function setWindowTheme(theme: WindowTheme): Promise<void> {
  if (!inWindow()) return;
  await invoke('window_set_theme', { theme });
}

export async function startDragging(): Promise<void> {
  if (!inWindow()) return;
  await invoke('window_start_dragging', {});
}

// A file path as the address the page loads it from (the host's local-file protocol).
export function fileUrl(path: string): string {
  const encoded = path.split('/').map(encodeURIComponent).join('/');
  return inWindow() ? `asset://localhost${encoded}` : `/asset${encoded}`;
}

// The shell's drag-and-drop events over the window: "drag-enter", "drag-leave" and
// "drag-drop" with {paths}.
export const DRAG_EVENTS = { enter: 'drag-enter', leave: 'drag-leave', drop: 'drag-drop' } as const;
