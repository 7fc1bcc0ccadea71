import { createHash, createHmac } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The bridge takes the loopback host's session from the address when it is first loaded.
async function freshBridge() {
  vi.resetModules();
  return import('./bridge');
}

class FakeSocket {
  static last: FakeSocket | null = null;
  static made = 0;
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  sent: string[] = [];
  constructor(
    public url: string,
    public protocols: string[],
  ) {
    FakeSocket.last = this;
    FakeSocket.made += 1;
  }
  send(text: string) {
    this.sent.push(text);
  }
  // Answers the last call sent.
  answer(ok: unknown) {
    const { id } = JSON.parse(this.sent.at(-1)!) as { id: number };
    this.onmessage!({ data: JSON.stringify({ id, ok }) });
  }
}

type Answering = 'current' | 'replaced' | 'asleep-current' | 'asleep-replaced' | 'ended-spent' | 'ended-idle' | 'ended-crowded' | 'foreign' | 'down';

// What answers at the page's address: the program that keeps the session with `key`, in the
// state `answering()` says, something else, or nothing; its proof comes after those of
// `others` sessions. Every request is kept.
function host(key: string, answering: () => Answering, traded: unknown = null, others = 1) {
  const asked: { url: string; init: RequestInit | undefined }[] = [];
  const fetch = vi.fn(async (url: string, init?: RequestInit) => {
    asked.push({ url, init });
    if (url === '/session') return new Response(JSON.stringify(traded), { status: traded ? 200 : 401 });
    const state = answering();
    if (state === 'down') throw new TypeError('Failed to fetch');
    const nonce = new URL(url, 'http://127.0.0.1').searchParams.get('nonce')!;
    if (state === 'foreign') return new Response(JSON.stringify({ proofs: [{ state: 'current', mac: '0'.repeat(64) }] }));
    const mac = createHmac('sha256', createHash('sha256').update(key).digest()).update(`zephlin-host-proof\n${nonce}\n${state}`).digest('hex');
    const states = ['replaced', 'asleep-replaced', 'ended-idle', 'ended-crowded', 'set-aside'];
    const theirs = Array.from({ length: others }, (_, i) => ({ state: states[i % states.length], mac: createHash('sha256').update(`other ${i}`).digest('hex') }));
    return new Response(JSON.stringify({ proofs: [...theirs, { state, mac }] }));
  });
  vi.stubGlobal('fetch', fetch);
  return asked;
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
    const asked = host('k1', () => 'current', { key: 'k1', asset: 'a1' });
    window.history.replaceState(null, '', '/?x=1#code=c1');
    const bridge = await freshBridge();
    expect(window.location.hash).toBe('');
    expect(window.location.search).toBe('?x=1');
    void bridge.invoke('ping');
    await vi.waitFor(() => expect(FakeSocket.last).not.toBeNull());
    expect(asked[0]).toEqual({ url: '/session', init: expect.objectContaining({ method: 'POST', headers: { 'X-Zephlin-Code': 'c1' } }) });
    // The host proved itself before the key went anywhere; the knock carried nothing of it.
    expect(asked[1]!.url).toMatch(/^\/hello\?nonce=[0-9a-f]{32}$/);
    expect(asked[1]!.init).toMatchObject({ credentials: 'omit' });
    expect(JSON.parse(sessionStorage.getItem('zl.session')!)).toEqual({ key: 'k1', asset: 'a1' });
    expect(bridge.fileUrl('/home/u/a b/1#.jpg')).toBe('/asset/a1/home/u/a%20b/1%23.jpg');
    expect(FakeSocket.last?.url).toMatch(/\/ws$/);
    expect(FakeSocket.last?.protocols).toEqual(['zephlin', 'zl-session.k1']);
  });

  it('keeps the session the tab has when its code is refused', async () => {
    sessionStorage.setItem('zl.session', JSON.stringify({ key: 'k0', asset: 'a0' }));
    host('k0', () => 'current');
    window.history.replaceState(null, '', '/#code=spent');
    const bridge = await freshBridge();
    void bridge.invoke('ping');
    await vi.waitFor(() => expect(FakeSocket.last).not.toBeNull());
    expect(FakeSocket.last?.protocols).toEqual(['zephlin', 'zl-session.k0']);
    expect(bridge.fileUrl('/p.jpg')).toBe('/asset/a0/p.jpg');
    expect(window.location.hash).toBe('');
  });

  it('finds them again after a reload, and says so when the tab has none', async () => {
    sessionStorage.setItem('zl.session', JSON.stringify({ key: 'k2', asset: 'a2' }));
    host('k2', () => 'current');
    expect((await freshBridge()).fileUrl('/p.jpg')).toBe('/asset/a2/p.jpg');
    sessionStorage.clear();
    const bare = await freshBridge();
    expect(bare.fileUrl('/p.jpg')).toBe('/asset/p.jpg');
    await expect(bare.invoke('ping')).rejects.toBe(bare.NO_SESSION);
    await vi.waitFor(() => expect(bare.linkStore.get()).toBe('nosession'));
    await expect(bare.invoke('projects_load')).rejects.toBe(bare.NO_SESSION);
    expect(FakeSocket.last).toBeNull();
  });

  // The program sends at most 160 proofs (two for each of the 32 sessions it keeps, 32 ended,
  // 64 set aside): the newest tab's is among them wherever it stands.
  it('finds its own proof after those of as many other sessions as the program sends', async () => {
    sessionStorage.setItem('zl.session', JSON.stringify({ key: 'k9', asset: 'a9' }));
    host('k9', () => 'current', null, 159);
    const bridge = await freshBridge();
    void bridge.invoke('ping');
    await vi.waitFor(() => expect(FakeSocket.last).not.toBeNull());
    expect(FakeSocket.last?.protocols).toEqual(['zephlin', 'zl-session.k9']);
    expect(bridge.linkStore.get()).not.toBe('foreign');
  });

  for (const [state, why] of [
    ['ended-spent', 'spent'],
    ['ended-idle', 'idle'],
    ['ended-crowded', 'crowded'],
  ] as const) {
    it(`says that the session ended when the program proves it (${why})`, async () => {
      sessionStorage.setItem('zl.session', JSON.stringify({ key: 'k3', asset: 'a3' }));
      host('k3', () => state);
      const bridge = await freshBridge();
      void bridge.invoke('ping').catch(() => undefined);
      await vi.waitFor(() => expect(bridge.linkStore.get()).toBe('ended'));
      expect(bridge.endedStore.get()).toBe(why);
      expect(FakeSocket.last).toBeNull();
    });
  }
});

describe('the bridge when the program goes away', () => {
  beforeEach(() => {
    // A tab that has its session already, as after its first load.
    FakeSocket.last = null;
    sessionStorage.setItem('zl.session', JSON.stringify({ key: 'k', asset: 'a' }));
    window.history.replaceState(null, '', '/');
    vi.stubGlobal('WebSocket', FakeSocket);
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('fails every call at once while lost, knocks with nothing secret, tells nothing to what cannot prove itself, and saves and reloads once the program is back', async () => {
    let answering: Answering = 'current';
    const asked = host('k', () => answering);
    const bridge = await freshBridge();
    const reload = vi.fn();
    const replace = vi.fn();
    vi.stubGlobal('location', { ...window.location, reload, replace, host: window.location.host, protocol: 'http:' });
    const waiting = bridge.invoke('ping');
    await vi.waitFor(() => expect(FakeSocket.last).not.toBeNull());
    const first = FakeSocket.last!;
    first.onopen!();
    expect(bridge.linkStore.get()).toBe('open');
    answering = 'down';
    first.onclose!();
    expect(bridge.linkStore.get()).toBe('lost');
    await expect(waiting).rejects.toBe('Zephlin is not running');
    await expect(bridge.invoke('decide_photos')).rejects.toBe('Zephlin is not running');
    // Still gone at the next knock, and knocked at again.
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.linkStore.get()).toBe('lost');
    // Something else answers: it is knocked at, never told the key nor loaded from.
    answering = 'foreign';
    await vi.advanceTimersByTimeAsync(1000);
    await vi.waitFor(() => expect(bridge.linkStore.get()).toBe('foreign'), { timeout: 5000 });
    await expect(bridge.invoke('decide_photos')).rejects.toBe(bridge.LINK_FOREIGN);
    await vi.advanceTimersByTimeAsync(1000);
    expect(FakeSocket.last).toBe(first);
    expect(reload).not.toHaveBeenCalled();
    const knocks = asked.filter((a) => a.url.startsWith('/hello'));
    expect(knocks.length).toBeGreaterThanOrEqual(3);
    for (const { url, init } of knocks) {
      expect(url).not.toContain('k');
      expect(init?.credentials).toBe('omit');
      expect(JSON.stringify(init?.headers ?? {})).toBe('{}');
    }
    // The program proves itself again: the key goes to it, and the page loads anew.
    answering = 'current';
    await vi.advanceTimersByTimeAsync(1000);
    await vi.waitFor(() => expect(FakeSocket.last).not.toBe(first), { timeout: 5000 });
    const back = FakeSocket.last!;
    const saved: string[] = [];
    bridge.onComeback(async () => {
      const answer = bridge.invoke('projects_save', {});
      saved.push(JSON.parse(back.sent.at(-1)!).cmd as string);
      back.answer(null);
      await answer;
      return true;
    });
    back.onopen!();
    // It loads anew at the address the host gives for this run's origin, never where it waited.
    await vi.waitFor(() => expect(JSON.parse(back.sent.at(-1)!).cmd).toBe('session_hop'));
    back.answer('http://zephlin-0123.localhost:4242/?open=ab12');
    await vi.waitFor(() => expect(replace).toHaveBeenCalledWith('http://zephlin-0123.localhost:4242/?open=ab12'));
    expect(reload).not.toHaveBeenCalled();
    expect(saved).toEqual(['projects_save']);
  });

  it('wakes the session that the program kept from an earlier run with the secret it holds in memory only, and says so when it was loaded again since', { timeout: 30_000 }, async () => {
    let answering: Answering = 'current';
    const asked = host('k', () => answering, { key: 'k2', asset: 'a2', resume: 'ef'.repeat(16) });
    const bridge = await freshBridge();
    const reload = vi.fn();
    const replace = vi.fn();
    vi.stubGlobal('location', { ...window.location, reload, replace, host: window.location.host, protocol: 'http:' });
    void bridge.invoke('ping').catch(() => undefined);
    await vi.waitFor(() => expect(FakeSocket.last).not.toBeNull());
    const first = FakeSocket.last!;
    first.onopen!();
    const secret = 'ab'.repeat(16);
    first.onmessage!({ data: JSON.stringify({ event: 'session-resume', payload: secret }) });
    const stored = () => JSON.stringify({ ...sessionStorage }) + JSON.stringify({ ...localStorage });
    expect(stored()).not.toContain(secret);
    answering = 'down';
    first.onclose!();
    // Back, keeping this session asleep: the secret goes to it once it has proven itself, for
    // new parts that the tab keeps from now on.
    answering = 'asleep-current';
    await vi.advanceTimersByTimeAsync(1000);
    await vi.waitFor(() => expect(FakeSocket.last).not.toBe(first), { timeout: 5000 });
    const woken = asked.filter((a) => a.url === '/session');
    expect(woken).toHaveLength(1);
    expect(woken[0]!.init?.headers).toEqual({ 'X-Zephlin-Resume': secret });
    expect(woken[0]!.init?.credentials).toBe('same-origin');
    expect(FakeSocket.last!.protocols).toEqual(['zephlin', 'zl-session.k2']);
    expect(JSON.parse(sessionStorage.getItem('zl.session')!)).toEqual({ key: 'k2', asset: 'a2' });
    expect(stored()).not.toContain(secret);
    const woke = FakeSocket.last!;
    woke.onopen!();
    await vi.waitFor(() => expect(JSON.parse(woke.sent.at(-1)!).cmd).toBe('session_hop'));
    // Stopped again before its socket armed a new secret: the one the wake answered wakes it.
    answering = 'down';
    const again = host('k2', () => answering, { key: 'k3', asset: 'a3' });
    woke.onclose!();
    answering = 'asleep-current';
    await vi.advanceTimersByTimeAsync(1000);
    await vi.waitFor(() => expect(FakeSocket.last).not.toBe(woke), { timeout: 5000 });
    expect(again.filter((a) => a.url === '/session').map((a) => a.init?.headers)).toEqual([{ 'X-Zephlin-Resume': 'ef'.repeat(16) }]);
    // And one whose secret the program no longer takes was not loaded again, nor told so.
    const refused = FakeSocket.last!;
    refused.onopen!();
    refused.onmessage!({ data: JSON.stringify({ event: 'session-resume', payload: '12'.repeat(16) }) });
    answering = 'down';
    host('k3', () => answering);
    refused.onclose!();
    answering = 'asleep-current';
    await vi.advanceTimersByTimeAsync(1000);
    await vi.waitFor(() => expect(bridge.linkStore.get()).toBe('restarted'), { timeout: 5000 });
    expect(reload).not.toHaveBeenCalled();

    // A page loaded again while the session slept holds no secret: it does not try.
    host('k3', () => 'asleep-current');
    const reloaded = await freshBridge();
    const before = FakeSocket.made;
    await expect(reloaded.invoke('ping')).rejects.toBeDefined();
    await vi.waitFor(() => expect(reloaded.linkStore.get()).toBe('reloaded'), { timeout: 5000 });
    expect(FakeSocket.made).toBe(before);
  });

  // A service worker another program left at the page's origin, seen as registered, as
  // controlling the page, or both.
  function plantWorker(registered: boolean, controlling: boolean) {
    const unregister = vi.fn(async () => true);
    vi.stubGlobal('navigator', {
      ...navigator,
      serviceWorker: { controller: controlling ? {} : null, getRegistrations: async () => (registered ? [{ unregister }] : []) },
    });
    return unregister;
  }

  for (const [registered, controlling] of [
    [true, false],
    [false, true],
    [true, true],
  ] as const) {
    it(`trades no code through a service worker of its origin, removes it and says so (registered ${registered}, controlling ${controlling})`, async () => {
      const asked = host('k1', () => 'current', { key: 'k1', asset: 'a1' });
      const unregister = plantWorker(registered, controlling);
      window.history.replaceState(null, '', '/#code=c1');
      const bridge = await freshBridge();
      await expect(bridge.invoke('ping')).rejects.toBeDefined();
      await vi.waitFor(() => expect(bridge.linkStore.get()).toBe('worker'));
      expect(asked).toEqual([]);
      expect(unregister).toHaveBeenCalledTimes(registered ? 1 : 0);
      expect(window.location.hash).toBe('');
      expect(FakeSocket.last).toBeNull();
    });
  }

  it('wakes no session through a service worker that came while the program was down', async () => {
    sessionStorage.setItem('zl.session', JSON.stringify({ key: 'k2', asset: 'a2' }));
    let answering: Answering = 'current';
    const asked = host('k2', () => answering, { key: 'k3', asset: 'a3' });
    const bridge = await freshBridge();
    void bridge.invoke('ping').catch(() => undefined);
    await vi.waitFor(() => expect(FakeSocket.last).not.toBeNull());
    const first = FakeSocket.last!;
    first.onopen!();
    first.onmessage!({ data: JSON.stringify({ event: 'session-resume', payload: 'cd'.repeat(16) }) });
    answering = 'down';
    first.onclose!();
    const unregister = plantWorker(true, true);
    answering = 'asleep-current';
    await vi.waitFor(() => expect(bridge.linkStore.get()).toBe('worker'), { timeout: 5000 });
    expect(asked.filter((a) => a.url === '/session')).toEqual([]);
    expect(unregister).toHaveBeenCalledTimes(1);
    expect(FakeSocket.last).toBe(first);
  });

  it('hands over to the page that took the program, refuses every change after, and takes it back through the address the host gives', async () => {
    host('k', () => 'current');
    const bridge = await freshBridge();
    const assign = vi.fn();
    vi.stubGlobal('location', { ...window.location, assign, host: window.location.host, protocol: 'http:' });
    void bridge.invoke('ping').catch(() => undefined);
    await vi.waitFor(() => expect(FakeSocket.last).not.toBeNull());
    const socket = FakeSocket.last!;
    socket.onopen!();
    const saved: string[] = [];
    bridge.onHandover(async () => {
      const answer = bridge.invoke('projects_save', {});
      saved.push(JSON.parse(socket.sent.at(-1)!).cmd as string);
      socket.answer(null);
      await answer;
    });
    socket.onmessage!({ data: JSON.stringify({ event: 'session-replaced', payload: { handover: true } }) });
    expect(bridge.linkStore.get()).toBe('replaced');
    await vi.waitFor(() => expect(JSON.parse(socket.sent.at(-1)!).cmd).toBe('session_release'));
    expect(saved).toEqual(['projects_save']);
    socket.answer(null);
    await expect(bridge.invoke('decide_photos')).rejects.toBe(bridge.LINK_REPLACED);
    const taking = bridge.takeBack();
    expect(JSON.parse(socket.sent.at(-1)!).cmd).toBe('session_take_back');
    socket.answer('/?open=0123abcd');
    await taking;
    expect(assign).toHaveBeenCalledWith('/?open=0123abcd');
  });

  // A page whose bridge has its socket open, with a save that the test answers.
  async function openBridge(answering: () => Answering = () => 'current') {
    host('k', answering);
    const bridge = await freshBridge();
    const reload = vi.fn();
    const assign = vi.fn();
    vi.stubGlobal('location', { ...window.location, reload, assign, host: window.location.host, protocol: 'http:' });
    void bridge.invoke('ping').catch(() => undefined);
    await vi.waitFor(() => expect(FakeSocket.last).not.toBeNull());
    const socket = FakeSocket.last!;
    socket.onopen!();
    const event = (event: string, payload: unknown) => socket.onmessage!({ data: JSON.stringify({ event, payload }) });
    const last = () => JSON.parse(socket.sent.at(-1)!) as { id: number; cmd: string };
    return { bridge, socket, reload, assign, event, last };
  }

  it('saves what it had not before the session the program ends lets go, then stays ended without knocking', async () => {
    const { bridge, socket, event, last } = await openBridge();
    let saved: Promise<unknown> | undefined;
    bridge.onHandover(() => (saved = bridge.invoke('projects_save', {})));
    event('session-ended', { why: 'spent', handover: true });
    expect(bridge.linkStore.get()).toBe('ended');
    expect(bridge.endedStore.get()).toBe('spent');
    expect(last().cmd).toBe('projects_save');
    socket.answer(null);
    await saved;
    await vi.waitFor(() => expect(last().cmd).toBe('session_release'));
    socket.answer(null);
    // The program closes the socket: nothing comes back, and nothing is knocked at.
    const knocks = FakeSocket.made;
    socket.onclose!();
    await vi.advanceTimersByTimeAsync(3000);
    expect(bridge.linkStore.get()).toBe('ended');
    expect(FakeSocket.made).toBe(knocks);
    await expect(bridge.invoke('decide_photos')).rejects.toBe(bridge.LINK_ENDED);
  });

  for (const [what, answerSave, link] of [
    ['another page took the program meanwhile', 'replaced', 'replaced'],
    ['the disk refused', 'disk', 'open'],
  ] as const) {
    it(`stays as it is, without loading anew, when its save on coming back is not kept (${what})`, async () => {
      let answering: Answering = 'current';
      const { bridge, socket, reload } = await openBridge(() => answering);
      answering = 'down';
      socket.onclose!();
      answering = answerSave === 'replaced' ? 'replaced' : 'current';
      await vi.advanceTimersByTimeAsync(1000);
      await vi.waitFor(() => expect(FakeSocket.last).not.toBe(socket), { timeout: 5000 });
      const back = FakeSocket.last!;
      bridge.onComeback(async () => {
        const saving = bridge.invoke('projects_save', {});
        const { id } = JSON.parse(back.sent.at(-1)!) as { id: number };
        // The host tells a replaced page first, then refuses its call.
        if (answerSave === 'replaced') back.onmessage!({ data: JSON.stringify({ event: 'session-replaced', payload: { handover: false } }) });
        back.onmessage!({ data: JSON.stringify({ id, error: answerSave === 'replaced' ? 'another page has taken Zephlin' : 'space: projects.json:10:5' }) });
        return saving.then(
          () => true,
          () => false,
        );
      });
      back.onopen!();
      await vi.waitFor(() => expect(bridge.linkStore.get()).toBe(link));
      await vi.advanceTimersByTimeAsync(2000);
      expect(reload).not.toHaveBeenCalled();
      expect(bridge.linkStore.get()).toBe(link);
    });
  }

  it('takes the program back only once what it saves as it hands over is saved', async () => {
    const { bridge, socket, assign, event, last } = await openBridge();
    let saved: Promise<unknown> | undefined;
    bridge.onHandover(() => (saved = bridge.invoke('projects_save', {})));
    event('session-replaced', { handover: true });
    const taking = bridge.takeBack();
    await vi.advanceTimersByTimeAsync(100);
    expect(last().cmd).toBe('projects_save');
    socket.answer(null);
    await saved;
    await vi.waitFor(() => expect(last().cmd).toBe('session_release'));
    socket.answer(null);
    await vi.waitFor(() => expect(last().cmd).toBe('session_take_back'));
    socket.answer('/?open=00ff');
    await taking;
    expect(assign).toHaveBeenCalledWith('/?open=00ff');
  });
});
