// Waiting for a share that is slow to answer. A call that waits on a network or FUSE share
// (a NAS spinning up its disks, an automount, a disk waking from sleep) is let run however
// long the share takes; once it has run a few seconds without a word the page asks which
// share its paths lie on (from the mount table: asking never waits) and says that Zephlin
// waits for that share, with a way to stop; a while later that the share does not answer,
// while the wait goes on. A call that tells of its progress starts that clock again, so a
// share that stops answering halfway through is told as one that never answered. Stopping
// fails the call at once with "stalled:<share>", as a look that the back end bounds is
// failed, and its answer, whenever it comes, is dropped.
//
// A wait at the foot of the window (a typed path's, a drop's) holds only while the user waits
// for it: once they open or make another project, go to another page or drag again, it ends
// unsaid and its answer, whenever it comes, is dropped; the foot then says that the share
// answered, so that the user knows it can be tried again.
import { invoke } from '../bridge/bridge';
import { frameStore } from '../stores/frame';
import { projectsStore } from '../stores/projects';
import { createStore } from '../stores/store';

// When a call is told to wait for its share, and when that share is told not to answer (ms
// after the call began or last told of its progress); the unit tests shorten them.
export const SHARE_WAIT = { slowAfterMs: 3000, silentAfterMs: 10_000 };

// What a wait left behind fails with: the user went elsewhere.
export const MOVED_ON = 'moved-on';

export interface ShareWait {
  share: string;
  // When the call began, or last told of its progress (Date.now()).
  since: number;
  cancel: () => void;
}

export interface ShareWaiting<T> {
  // The call's answer or failure; "stalled:<share>" once the user stopped waiting, MOVED_ON
  // once the wait was left.
  answer: Promise<T>;
  // The call told of its progress: its share answers for now.
  heard: () => void;
  // The user went elsewhere: the wait ends unsaid.
  leave: () => void;
}

// Waits for `call`, handing `show` the wait once it is told and null once it ended;
// `late` learns of the share of a wait that was told and given up, should the call end after all.
export function waitForShare<T>(call: Promise<T>, paths: readonly string[], show: (wait: ShareWait | null) => void, late?: (share: string) => void): ShareWaiting<T> {
  let settle!: { resolve: (value: T) => void; reject: (why: unknown) => void };
  const answer = new Promise<T>((resolve, reject) => (settle = { resolve, reject }));
  // Done once the call answered or the user gave the wait up.
  let done = false;
  let shown = false;
  // The share, once the mount table named it, and the silences its clock has counted.
  let share: string | null = null;
  let round = 0;
  let since = Date.now();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const hide = () => {
    if (!shown) return;
    shown = false;
    show(null);
  };
  const end = () => {
    done = true;
    clearTimeout(timer);
    hide();
  };
  const fail = (why: string) => {
    if (done) return;
    end();
    settle.reject(why);
  };
  const tell = (name: string) => {
    share = name;
    shown = true;
    show({ share: name, since, cancel: () => fail(`stalled:${name}`) });
  };
  const arm = () => {
    const mine = ++round;
    clearTimeout(timer);
    timer = setTimeout(() => {
      if (share !== null) return tell(share);
      invoke<string[]>('path_shares', { paths }).then(
        (shares) => {
          if (done || mine !== round || !Array.isArray(shares) || typeof shares[0] !== 'string') return;
          tell(shares[0]);
        },
        () => {},
      );
    }, SHARE_WAIT.slowAfterMs);
  };
  const ended = (then: () => void) => {
    // Given up: the share answers after all.
    if (done) {
      if (share !== null) late?.(share);
      return;
    }
    end();
    then();
  };
  call.then(
    (value) => ended(() => settle.resolve(value)),
    (e: unknown) => ended(() => settle.reject(e)),
  );
  arm();
  return {
    answer,
    heard: () => {
      if (done) return;
      since = Date.now();
      hide();
      arm();
    },
    leave: () => fail(MOVED_ON),
  };
}

// The wait said at the foot of the window: a typed path's or a drop's; and the share that
// answered after its wait there was given up.
export const shareWaitStore = createStore<ShareWait | null>(null);
export const shareAnsweredStore = createStore<string | null>(null);

const drags = createStore(0);

// Something is dragged over the window: the wait of an earlier drop or typed path is left.
export const noteDrag = () => drags.update((n) => n + 1);

// Calls `then` once the user goes elsewhere: another project opened or made (or the home), another page,
// another drag. Answers the way to stop watching.
function onMove(then: () => void): () => void {
  const module = frameStore.get().module;
  const active = projectsStore.get().activeId;
  const stops = [
    drags.subscribe(then),
    frameStore.subscribe(() => frameStore.get().module !== module && then()),
    projectsStore.subscribe(() => projectsStore.get().activeId !== active && then()),
  ];
  return () => stops.forEach((stop) => stop());
}

function sayAnswered(share: string): void {
  if (shareWaitStore.get()) return;
  shareAnsweredStore.set(share);
  const stop = onMove(() => {
    stop();
    if (shareAnsweredStore.get() === share) shareAnsweredStore.set(null);
  });
}

// A look (typed_path, dropped_folders) at these paths that waits for its share however long
// it takes while the user waits for it, said at the foot of the window; `told` learns of its
// wait too (null once over).
export function patientLook<T>(cmd: string, args: Record<string, unknown>, paths: readonly string[], told?: (wait: ShareWait | null) => void): Promise<T> {
  let mine: ShareWait | null = null;
  const waiting = waitForShare(
    invoke<T>(cmd, { ...args, wait: true }),
    paths,
    (wait) => {
      if (wait) {
        shareAnsweredStore.set(null);
        shareWaitStore.set((mine = wait));
      } else if (shareWaitStore.get() === mine) shareWaitStore.set(null);
      told?.(wait);
    },
    sayAnswered,
  );
  const stop = onMove(waiting.leave);
  waiting.answer.then(stop, stop);
  return waiting.answer;
}
