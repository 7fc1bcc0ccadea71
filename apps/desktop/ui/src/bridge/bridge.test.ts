import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The bridge takes the loopback host's session from the address when it is first loaded.
async function freshBridge() {
  vi.resetModules();
  return import('./bridge');
}

class FakeSocket {
  static last: FakeSocket | null = null;
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  sent: string[] = [];
  constructor(
    public url: string,
    public protocols: string[],
  ) {
    FakeSocket.last = this;
  }
  send(text: string) {
    this.sent.push(text);
  }
}

describe('the page session in a browser', () => {
  beforeEach(() => {
    FakeSocket.last = null;
    sessionStorage.clear();
    window.history.replaceState(null, '', '/');
    vi.stubGlobal('WebSocket', FakeSocket);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it('trades the code in the fragment for the key and the asset path, keeps them in the tab and drops the code from the address', async () => {
    const asked: unknown[][] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (...args: unknown[]) => {
        asked.push(args);
        return new Response(JSON.stringify({ key: 'k1', asset: 'a1' }), { status: 200 });
      }),
    );
    window.history.replaceState(null, '', '/?x=1#code=c1');
    const bridge = await freshBridge();
    expect(window.location.hash).toBe('');
    expect(window.location.search).toBe('?x=1');
    void bridge.invoke('ping');
    await vi.waitFor(() => expect(FakeSocket.last).not.toBeNull());
    expect(asked).toEqual([['/session', expect.objectContaining({ method: 'POST', headers: { 'X-Zephlin-Code': 'c1' } })]]);
    expect(JSON.parse(sessionStorage.getItem('zl.session')!)).toEqual({ key: 'k1', asset: 'a1' });
    expect(bridge.fileUrl('/home/u/a b/1#.jpg')).toBe('/asset/a1/home/u/a%20b/1%23.jpg');
    expect(FakeSocket.last?.url).toMatch(/\/ws$/);
    expect(FakeSocket.last?.protocols).toEqual(['zephlin', 'zl-session.k1']);
  });

  it('keeps the session the tab has when its code is refused', async () => {
    sessionStorage.setItem('zl.session', JSON.stringify({ key: 'k0', asset: 'a0' }));
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{"error":"request refused"}', { status: 401 })));
    window.history.replaceState(null, '', '/#code=spent');
    const bridge = await freshBridge();
    void bridge.invoke('ping');
    await vi.waitFor(() => expect(FakeSocket.last).not.toBeNull());
    expect(FakeSocket.last?.protocols).toEqual(['zephlin', 'zl-session.k0']);
    expect(bridge.fileUrl('/p.jpg')).toBe('/asset/a0/p.jpg');
    expect(window.location.hash).toBe('');
  });

  it('finds them again after a reload, and goes without them when the tab has none', async () => {
    sessionStorage.setItem('zl.session', JSON.stringify({ key: 'k2', asset: 'a2' }));
    expect((await freshBridge()).fileUrl('/p.jpg')).toBe('/asset/a2/p.jpg');
    sessionStorage.clear();
    const bare = await freshBridge();
    expect(bare.fileUrl('/p.jpg')).toBe('/asset/p.jpg');
    void bare.invoke('ping');
    await vi.waitFor(() => expect(FakeSocket.last).not.toBeNull());
    expect(FakeSocket.last?.protocols).toEqual([]);
  });
});

describe('the bridge when the program goes away', () => {
  beforeEach(() => {
    // A tab that has its session already, as after its first load.
    sessionStorage.setItem('zl.session', JSON.stringify({ key: 'k', asset: 'a' }));
    window.history.replaceState(null, '', '/');
    vi.stubGlobal('WebSocket', FakeSocket);
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('fails every call at once while lost, knocks again, and saves and reloads once the program is back', async () => {
    const bridge = await freshBridge();
    const reload = vi.fn();
    vi.stubGlobal('location', { ...window.location, reload, host: window.location.host, protocol: 'http:' });
    const waiting = bridge.invoke('ping');
    const first = FakeSocket.last!;
    first.onopen!();
    expect(bridge.linkStore.get()).toBe('open');
    first.onclose!();
    expect(bridge.linkStore.get()).toBe('lost');
    await expect(waiting).rejects.toBe('Zephlin is not running');
    await expect(bridge.invoke('decide_photos')).rejects.toBe('Zephlin is not running');
    // Still gone at the next knock, and knocked at again.
    vi.advanceTimersByTime(1000);
    const knocked = FakeSocket.last!;
    expect(knocked).not.toBe(first);
    knocked.onclose!();
    expect(bridge.linkStore.get()).toBe('lost');
    vi.advanceTimersByTime(1000);
    const back = FakeSocket.last!;
    expect(back).not.toBe(knocked);
    const saved: string[] = [];
    bridge.onComeback(async () => {
      const answer = bridge.invoke('projects_save', {});
      saved.push(JSON.parse(back.sent.at(-1)!).cmd as string);
      back.onmessage!({ data: JSON.stringify({ id: JSON.parse(back.sent.at(-1)!).id, ok: null }) });
      await answer;
    });
    back.onopen!();
    await vi.waitFor(() => expect(reload).toHaveBeenCalledTimes(1));
    expect(saved).toEqual(['projects_save']);
  });
});
