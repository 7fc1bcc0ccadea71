// One ordered channel between the page and the host. The window and the loopback host speak
// the same messages: the page sends {id, cmd, args}; the host sends answers {id, ok} or
// {id, error} and events {event, payload}, all on this one channel, so the page sees answers
// and events in the order the host produced them.

export type EventHandler = (payload: unknown) => void;

export interface Outgoing {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

type Incoming =
  | { id: number; ok: unknown }
  | { id: number; error: string }
  | { event: string; payload: unknown };

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: string) => void;
}

export class Channel {
  private nextId = 1;
  private pending = new Map<number, Pending>();
  private listeners = new Map<string, Set<EventHandler>>();
  private queue: string[] = [];
  private sender: ((text: string) => void) | null = null;

  // Sends what waited for the channel to open, in call order.
  attach(sender: (text: string) => void): void {
    this.sender = sender;
    const waiting = this.queue;
    this.queue = [];
    for (const text of waiting) sender(text);
  }

  detach(): void {
    this.sender = null;
  }

  // Calls that will never get their answer (the channel is gone) fail with one text.
  failPending(reason: string): void {
    const calls = [...this.pending.values()];
    this.pending.clear();
    for (const call of calls) call.reject(reason);
  }

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const id = this.nextId++;
    const text = JSON.stringify({ id, cmd, args } satisfies Outgoing);
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      if (this.sender) this.sender(text);
      else this.queue.push(text);
    });
  }

  listen(event: string, handler: EventHandler): () => void {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  receive(text: string): void {
    let message: Incoming;
    try {
      message = JSON.parse(text) as Incoming;
    } catch {
      return;
    }
    if (typeof message !== 'object' || message === null) return;
    if ('event' in message) {
      for (const handler of [...(this.listeners.get(message.event) ?? [])]) {
        try {
          handler(message.payload);
        } catch (e) {
          console.error(`listener of "${message.event}" failed`, e);
        }
      }
      return;
    }
    const call = this.pending.get(message.id);
    if (!call) return;
    this.pending.delete(message.id);
    if ('error' in message) call.reject(String(message.error));
    else call.resolve(message.ok);
  }
}
