// In a browser, whenever the page cannot reach the program that keeps it: said at once and
// over everything, so that no key or click seems to do what nothing can keep, with what
// happened and how to go on: the program has gone (the page comes back by itself when it
// does), something else answers at its address, another page has taken it (take it back
// here), its session has ended, this page was loaded again while the program was down (so
// the program does not take it back), or the tab never had one (how to get in).
import { useEffect, useId, useState } from 'react';
import { endedStore, LINK_REPLACED, linkStore, takeBack } from '../bridge/bridge';
import { openDialogs } from '../components/Modal';
import { useT } from '../i18n/i18n';
import { errorText } from '../lib/errors';
import { projectsStore } from '../stores/projects';
import { useStore } from '../stores/store';

export function LinkLost() {
  const { t } = useT();
  const link = useStore(linkStore);
  const ended = useStore(endedStore);
  const { saveError } = useStore(projectsStore);
  const [failed, setFailed] = useState<string | null>(null);
  const [taking, setTaking] = useState(false);
  const titleId = useId();
  const shown = link !== 'open' && link !== 'connecting';
  useEffect(() => {
    if (!shown) return;
    // The workspace's and the viewer's keys stand aside, as for any dialog.
    openDialogs.update((n) => n + 1);
    (document.activeElement as HTMLElement | null)?.blur?.();
    return () => openDialogs.update((n) => n - 1);
  }, [shown]);
  if (!shown) return null;
  const port = typeof window === 'undefined' ? '' : window.location.port;
  const getIn = <p data-role="how">{t('link.howToGetIn', { port })}</p>;
  const [title, body] = {
    lost: [t('link.lostTitle'), <p key="b">{t('link.lostBody')}</p>],
    foreign: [t('link.foreignTitle'), <p key="b">{t('link.foreignBody')}</p>],
    replaced: [
      t('link.replacedTitle'),
      <>
        <p>{t('link.replacedBody')}</p>
        {saveError === LINK_REPLACED && (
          <p className="error" data-role="refused">
            {t('link.replacedRefused')}
          </p>
        )}
        {failed && <p className="error">{t('link.takeBackFailed', { error: failed })}</p>}
      </>,
    ],
    ended: [
      t('link.endedTitle'),
      <>
        <p>{ended === 'spent' ? t('link.endedSpent') : t('link.endedIdle')}</p>
        {getIn}
      </>,
    ],
    reloaded: [
      t('link.reloadedTitle'),
      <>
        <p>{t('link.reloadedBody')}</p>
        {getIn}
      </>,
    ],
    nosession: [
      t('link.noSessionTitle'),
      <>
        <p>{t('link.noSessionBody')}</p>
        {getIn}
      </>,
    ],
  }[link];
  const retake = async () => {
    setTaking(true);
    setFailed(null);
    try {
      await takeBack();
    } catch (e) {
      setFailed(errorText(e));
      setTaking(false);
    }
  };
  return (
    <div className="backdrop link-lost">
      <div className="dialog" role="alertdialog" aria-modal="true" aria-labelledby={titleId} data-testid={`link-${link}`} data-link={link}>
        <h2 className="dialog-title" id={titleId}>
          {title}
        </h2>
        <div className="dialog-body">{body}</div>
        {link === 'replaced' && (
          <div className="dialog-foot">
            <button className="primary" data-testid="take-back" disabled={taking} onClick={() => void retake()}>
              {t('link.takeBack')}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
