import { describe, expect, it } from 'vitest';
import { Channel } from './channel';

describe('Channel', () => {
  it('queues calls until attached and sends them in order', () => {
    const c = new Channel();
    void c.invoke('a');
    void c.invoke('b', { x: 1 });
    const sent: string[] = [];
    c.attach((t) => sent.push(t));
    expect(sent.map((t) => JSON.parse(t).cmd)).toEqual(['a', 'b']);
    expect(JSON.parse(sent[1]!).args).toEqual({ x: 1 });
  });

  it('keeps events and answers in the order they arrive', async () => {
    const c = new Channel();
    const seen: string[] = [];
    c.attach(() => {});
    c.listen('progress', (p) => seen.push(`event ${String(p)}`));
    const call = c.invoke<string>('work').then((v) => seen.push(`answer ${v}`));
    c.receive(JSON.stringify({ event: 'progress', payload: 1 }));
    c.receive(JSON.stringify({ id: 1, ok: 'done' }));
    await call;
    c.receive(JSON.stringify({ event: 'progress', payload: 2 }));
    expect(seen).toEqual(['event 1', 'answer done', 'event 2']);
  });

  it('rejects with the error text, ignores unknown ids and bad text, and stops listening', async () => {
    const c = new Channel();
    c.attach(() => {});
    const call = c.invoke('x');
    c.receive('not json');
    c.receive(JSON.stringify({ id: 99, ok: 1 }));
    c.receive(JSON.stringify({ id: 1, error: 'space:models:10:2' }));
    await expect(call).rejects.toBe('space:models:10:2');
    let n = 0;
    const stop = c.listen('e', () => n++);
    c.receive(JSON.stringify({ event: 'e', payload: null }));
    stop();
    c.receive(JSON.stringify({ event: 'e', payload: null }));
    expect(n).toBe(1);
  });

  it('fails waiting calls when the channel goes away', async () => {
    const c = new Channel();
    c.attach(() => {});
    const call = c.invoke('slow');
    c.failPending('closed');
    await expect(call).rejects.toBe('closed');
  });
});
