// A stand-in back end for store tests: command handlers by name, the calls made, and events.
import { createStore } from '../stores/store';

type Handler = (args: Record<string, unknown>) => unknown;

export class FakeBackend {
  handlers = new Map<string, Handler>();
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  listeners = new Map<string, Set<(p: unknown) => void>>();

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const h = this.handlers.get(cmd);
    if (!h) throw `Command ${cmd} not found`;
    return h(args);
  }

  listen(event: string, handler: (p: unknown) => void): Promise<() => void> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(() => set.delete(handler));
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  reset(): void {
    this.handlers.clear();
    this.calls = [];
    this.listeners.clear();
  }
}

export const backend = new FakeBackend();

export const bridgeMock = {
  LINK_LOST: 'Zephlin is not running',
  invoke: (cmd: string, args?: Record<string, unknown>) => backend.invoke(cmd, args),
  listen: (event: string, h: (p: unknown) => void) => backend.listen(event, h),
  openDialog: async () => null,
  saveDialog: async () => null,
  setBrowserAsk: () => {},
  setWindowTheme: async () => {},
  inWindow: () => false,
  fileUrl: (path: string) => `/asset${path}`,
  linkStore: createStore<'connecting' | 'open' | 'lost' | 'foreign' | 'replaced' | 'ended' | 'nosession'>('open'),
  endedStore: createStore<'spent' | 'idle' | 'crowded' | null>(null),
  unkeptStore: createStore<string | null>(null),
  replacedStore: createStore(false),
  movedStore: createStore<number | null>(null),
  standInStore: createStore(false),
  onComeback: () => {},
  onHandover: () => {},
  takeBack: async () => {},
  LINK_REPLACED: 'another page has taken Zephlin',
  LINK_ENDED: "this page's session has ended",
  linkUp: (): boolean => bridgeMock.linkStore.get() === 'open',
  isLinkError: (e: unknown) => typeof e === 'string' && ['Zephlin is not running', 'another page has taken Zephlin', "this page's session has ended"].includes(e),
};

// A promise with its resolve and reject at hand.
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const tick = () => new Promise((r) => setTimeout(r, 0));
