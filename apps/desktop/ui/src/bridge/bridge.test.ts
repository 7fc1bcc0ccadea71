import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The bridge takes the loopback host's session from the address when it is first loaded.
async function freshBridge() {
  vi.resetModules();
  return import('./bridge');
}

class FakeSocket {
  static last: FakeSocket | null = null;
  constructor(
    public url: string,
    public protocols: string[],
  ) {
    FakeSocket.last = this;
  }
  send() {}
}

describe('the page session in a browser', () => {
  beforeEach(() => {
    sessionStorage.clear();
    window.history.replaceState(null, '', '/');
    vi.stubGlobal('WebSocket', FakeSocket);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it('takes the key and the asset path from the fragment, keeps them in the tab and drops them from the address', async () => {
    window.history.replaceState(null, '', '/?x=1#session=k1&asset=a1');
    const bridge = await freshBridge();
    expect(window.location.hash).toBe('');
    expect(window.location.search).toBe('?x=1');
    expect(JSON.parse(sessionStorage.getItem('zl.session')!)).toEqual({ key: 'k1', asset: 'a1' });
    expect(bridge.fileUrl('/home/u/a b/1#.jpg')).toBe('/asset/a1/home/u/a%20b/1%23.jpg');
    void bridge.invoke('ping');
    expect(FakeSocket.last?.url).toMatch(/\/ws$/);
    expect(FakeSocket.last?.protocols).toEqual(['zephlin', 'zl-session.k1']);
  });

  it('finds them again after a reload, and goes without them when the tab has none', async () => {
    sessionStorage.setItem('zl.session', JSON.stringify({ key: 'k2', asset: 'a2' }));
    expect((await freshBridge()).fileUrl('/p.jpg')).toBe('/asset/a2/p.jpg');
    sessionStorage.clear();
    const bare = await freshBridge();
    expect(bare.fileUrl('/p.jpg')).toBe('/asset/p.jpg');
    void bare.invoke('ping');
    expect(FakeSocket.last?.protocols).toEqual([]);
  });
});
