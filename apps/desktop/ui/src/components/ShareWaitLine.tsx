// The line of a call that waits for a slow share: that it is slow and Zephlin waits, then,
// once it has waited a while, that the share does not answer and the wait goes on; with the
// way to stop waiting.
import { useEffect, useReducer } from 'react';
import { useT } from '../i18n/i18n';
import { SHARE_WAIT, shareAnsweredStore, shareWaitStore, type ShareWait } from '../lib/shareWait';
import { useStore } from '../stores/store';
import { WithPath } from './PathText';

export function ShareWaitLine({ wait, className }: { wait: ShareWait; className: string }) {
  const { t } = useT();
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const left = wait.since + SHARE_WAIT.silentAfterMs - Date.now();
    if (left <= 0) return;
    const timer = setTimeout(redraw, left);
    return () => clearTimeout(timer);
  }, [wait]);
  const silent = Date.now() - wait.since >= SHARE_WAIT.silentAfterMs;
  return (
    <div className={className} role="status" data-testid="share-wait" data-silent={silent}>
      <span>
        <WithPath textKey={silent ? 'shareWait.silent' : 'shareWait.slow'} name="share" path={wait.share} />
      </span>
      <button onClick={wait.cancel}>{t('shareWait.cancel')}</button>
    </div>
  );
}

// The wait of a typed path or a drop, at the foot of the window; once the user went on
// without it, that its share answered.
export function ShareWaitFoot() {
  const { t } = useT();
  const wait = useStore(shareWaitStore);
  const answered = useStore(shareAnsweredStore);
  if (wait) return <ShareWaitLine wait={wait} className="toast" />;
  if (answered === null) return null;
  return (
    <div className="toast" role="status" data-testid="share-answered">
      <span>
        <WithPath textKey="shareWait.answered" name="share" path={answered} />
      </span>
      <button aria-label={t('shareWait.close')} onClick={() => shareAnsweredStore.set(null)}>
        ×
      </button>
    </div>
  );
}
