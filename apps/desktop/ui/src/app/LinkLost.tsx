// In a browser, the program behind the page has gone: said at once and over everything, so
// that no key or click seems to do what nothing can keep; the page comes back by itself
// when the program does.
import { useEffect, useId } from 'react';
import { linkStore } from '../bridge/bridge';
import { openDialogs } from '../components/Modal';
import { useT } from '../i18n/i18n';
import { useStore } from '../stores/store';

export function LinkLost() {
  const { t } = useT();
  const lost = useStore(linkStore) === 'lost';
  const titleId = useId();
  useEffect(() => {
    if (!lost) return;
    // The workspace's and the viewer's keys stand aside, as for any dialog.
    openDialogs.update((n) => n + 1);
    (document.activeElement as HTMLElement | null)?.blur?.();
    return () => openDialogs.update((n) => n - 1);
  }, [lost]);
  if (!lost) return null;
  return (
    <div className="backdrop link-lost">
      <div className="dialog" role="alertdialog" aria-modal="true" aria-labelledby={titleId} data-testid="link-lost">
        <h2 className="dialog-title" id={titleId}>
          {t('link.lostTitle')}
        </h2>
        <div className="dialog-body">
          <p>{t('link.lostBody')}</p>
        </div>
      </div>
    </div>
  );
}
