// Waiting for a share that is slow to answer. A call that waits on a network or FUSE share
// (a NAS spinning up its disks, an automount, a disk waking from sleep) is let run however
// long the share takes; once it has run a few seconds the page asks which share its paths
// lie on (from the mount table: asking never waits) and says that Zephlin waits for that
// share, with a way to stop; a while later that the share does not answer, while the wait
// goes on. Stopping fails the call at once with "stalled:<share>", as a look that the back
// end bounds is failed, and its answer, whenever it comes, is dropped.
import { invoke } from '../bridge/bridge';
import { createStore } from '../stores/store';

// When a call is told to wait for its share, and when that share is told not to answer (ms
// after the call began); the unit tests shorten them.
export const SHARE_WAIT = { slowAfterMs: 3000, silentAfterMs: 10_000 };

export interface ShareWait {
  share: string;
  // When the call began (Date.now()).
  since: number;
  cancel: () => void;
}

// Waits for `answer`, handing `show` the wait once it is told and null once it ended.
export function waitForShare<T>(answer: Promise<T>, paths: readonly string[], show: (wait: ShareWait | null) => void): Promise<T> {
  const since = Date.now();
  return new Promise<T>((resolve, reject) => {
    let done = false;
    let shown = false;
    const end = () => {
      done = true;
      clearTimeout(timer);
      if (shown) show(null);
    };
    const timer = setTimeout(() => {
      invoke<string[]>('path_shares', { paths }).then(
        (shares) => {
          if (done || !Array.isArray(shares) || typeof shares[0] !== 'string') return;
          const share = shares[0];
          shown = true;
          show({
            share,
            since,
            cancel: () => {
              if (done) return;
              end();
              reject(`stalled:${share}`);
            },
          });
        },
        () => {},
      );
    }, SHARE_WAIT.slowAfterMs);
    answer.then(
      (value) => {
        if (done) return;
        end();
        resolve(value);
      },
      (e: unknown) => {
        if (done) return;
        end();
        reject(e);
      },
    );
  });
}

// The wait said at the foot of the window: a typed path's or a drop's.
export const shareWaitStore = createStore<ShareWait | null>(null);

// A look (typed_path, dropped_folders) at these paths that waits for its share however long
// it takes, said at the foot of the window; `told` learns of its wait too (null once over).
export function patientLook<T>(cmd: string, args: Record<string, unknown>, paths: readonly string[], told?: (wait: ShareWait | null) => void): Promise<T> {
  let mine: ShareWait | null = null;
  return waitForShare(invoke<T>(cmd, { ...args, wait: true }), paths, (wait) => {
    if (wait) shareWaitStore.set((mine = wait));
    else if (shareWaitStore.get() === mine) shareWaitStore.set(null);
    told?.(wait);
  });
}
