// In a browser, whenever the page cannot reach the program that keeps it: said at once and
// over everything, so that no key or click seems to do what nothing can keep, with what
// happened and how to go on: the program has gone (the page comes back by itself when it
// does), something else answers at its address, another page has taken it (take it back
// here), its session has ended, this page was loaded again while the program was down (so
// the program does not take it back), a service worker that another program left at the
// page's address was found (and removed), the program is back but could not keep this page's
// session (a full disk), cookies that another page planted at the address keep this page's
// requests out, its window holds the data folder (use it, or quit it and start the loopback
// host), its record of the session was damaged and set aside, a copy of this tab holds the
// session, or the tab never had one (how to get in). A page that is let go and could not save what it showed as done says which changes
// those were; so does a page loaded again while the program was down, for the changes the
// page before it had not seen kept.

import { useEffect, useId, useState } from 'react';
import { endedStore, linkStore, movedStore, replacedStore, standInStore, takeBack, unkeptStore } from '../bridge/bridge';
import { openDialogs } from '../components/Modal';
import { LOCALES, translate, useT, type Translate } from '../i18n/i18n';
import { errorClause, errorMessage, errorText } from '../lib/errors';
import { projectsStore, unsavedChanges, type Unsaved } from '../stores/projects';
import { useStore } from '../stores/store';

const LISTED = 5;

// What the page before a reload in the program's downtime showed as done and had not seen
// kept, carried in the tab's own storage to the page loaded after it.
const CARRIED = 'zl.unsaved';

function carriedChanges(): Unsaved | null {
  try {
    const kept = JSON.parse(window.sessionStorage.getItem(CARRIED) ?? 'null') as Unsaved | null;
    if (kept && Array.isArray(kept.photos) && Array.isArray(kept.projects)) return { ...kept, uncertain: true };
  } catch {
    /* nothing carried */
  }
  return null;
}

const carried = typeof window === 'undefined' ? null : carriedChanges();

if (typeof window !== 'undefined') {
  window.addEventListener('pagehide', () => {
    const link = linkStore.get();
    const unsaved = link === 'lost' || link === 'foreign' || link === 'unkept' || link === 'window' ? unsavedChanges(projectsStore.get()) : null;
    try {
      // Named in each language too, for the host's own page, which the tab may get instead.
      const what = unsaved && Object.fromEntries(LOCALES.map(({ code }) => [code, unsavedList((key, vars) => translate(code, key, vars), unsaved)]));
      if (unsaved) window.sessionStorage.setItem(CARRIED, JSON.stringify({ ...unsaved, what }));
    } catch {
      /* no storage here */
    }
  });
  // Once the tab has its program again, what it carried has been said.
  linkStore.subscribe(() => {
    if (linkStore.get() !== 'open') return;
    try {
      window.sessionStorage.removeItem(CARRIED);
    } catch {
      /* no storage here */
    }
  });
}

// The changes as one list of the page's language: the photos with their marks, then projects.
function unsavedList(t: Translate, unsaved: Unsaved): string {
  const items = [
    ...unsaved.photos.map((p) => {
      const mark = t(`state.${p.mark ?? 'untouched'}`);
      const stars = p.stars ? `${t('link.unsavedSep')}${t('stars.set', { count: p.stars })}` : '';
      return t('link.unsavedPhoto', { photo: p.photo, mark: mark + stars });
    }),
    ...unsaved.projects.map((name) => t('link.unsavedProject', { name })),
  ];
  const shown = items.slice(0, LISTED);
  if (items.length > LISTED) shown.push(t('link.unsavedMore', { count: items.length - LISTED }));
  return shown.join(t('link.unsavedSep'));
}

// The changes in a sentence that says whether they were not kept or may not have been.
export function unsavedText(t: Translate, unsaved: Unsaved): string {
  return t(unsaved.uncertain ? 'link.maybeNotKept' : 'link.notKept', { what: unsavedList(t, unsaved) });
}

export function LinkLost() {
  const { t, locale } = useT();
  const link = useStore(linkStore);
  const ended = useStore(endedStore);
  const projects = useStore(projectsStore);
  const replacedBefore = useStore(replacedStore);
  const unkept = useStore(unkeptStore);
  const movedTo = useStore(movedStore);
  const standIn = useStore(standInStore);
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
  // Said once nothing more can be saved: not while a save is on its way.
  const unsaved = projects.saving ? null : unsavedChanges(projects);
  const notKept = unsaved && (
    <p className="error" data-role="refused">
      {unsavedText(t, unsaved)}
    </p>
  );
  const carriedLine = carried && (
    <p className="error" data-role="carried">
      {unsavedText(t, carried)}
    </p>
  );
  const unkeptLine = unkept && (
    <p className="error" data-role="unkept">
      {t('link.unkeptNote', { error: errorClause(t, locale, unkept) })}
    </p>
  );
  const [title, body] = {
    lost: [
      t('link.lostTitle'),
      <>
        <p>{t(replacedBefore ? 'link.lostBodyReplaced' : 'link.lostBody')}</p>
        {unkeptLine}
        {carriedLine}
      </>,
    ],
    foreign: [t('link.foreignTitle'), <p key="b">{t('link.foreignBody')}</p>],
    replaced: [
      t('link.replacedTitle'),
      <>
        <p>{t(unsaved ? 'link.replacedBodyUnsaved' : 'link.replacedBody')}</p>
        {notKept}
        {failed && <p className="error">{t('link.takeBackFailed', { error: failed })}</p>}
      </>,
    ],
    ended: [
      t('link.endedTitle'),
      <>
        <p>{t(ended === 'spent' ? 'link.endedSpent' : ended === 'crowded' ? 'link.endedCrowded' : 'link.endedIdle')}</p>
        {notKept}
        {getIn}
      </>,
    ],
    reloaded: [
      t('link.reloadedTitle'),
      <>
        <p>{t('link.reloadedBody')}</p>
        {carriedLine}
        {getIn}
      </>,
    ],
    unkept: [t('link.unkeptTitle'), <p key="b">{t('link.unkeptBody', { error: errorMessage(t, locale, unkept ?? 'space:') })}</p>],
    moved: [
      t(standIn ? 'link.backTitle' : 'link.movedTitle'),
      <>
        <p>{t(standIn ? 'link.backBody' : 'link.movedBody', { port: String(movedTo ?? '') })}</p>
        <p data-role="how">{t('link.howToGetIn', { port: String(movedTo ?? port) })}</p>
      </>,
    ],
    window: [
      t('link.windowTitle'),
      <>
        <p>{t('link.windowBody')}</p>
        {carriedLine}
      </>,
    ],
    setaside: [
      t('link.setAsideTitle'),
      <>
        <p>{t('link.setAsideBody')}</p>
        {getIn}
      </>,
    ],
    twin: [
      t('link.twinTitle'),
      <>
        <p>{t('link.twinBody')}</p>
        {getIn}
      </>,
    ],
    restarted: [
      t('link.restartedTitle'),
      <>
        <p>{t('link.restartedBody')}</p>
        {getIn}
      </>,
    ],
    cookies: [
      t('link.cookiesTitle'),
      <>
        <p>{t('link.cookiesBody')}</p>
        {getIn}
      </>,
    ],
    worker: [
      t('link.workerTitle'),
      <>
        <p>{t('link.workerBody')}</p>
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
