// What went wrong with the project file: set aside, read-only, or the disk refused the last
// save (a program that is down or was never reached is said over everything, not here).
import { useT } from '../../i18n/i18n';
import { errorClause } from '../../lib/errors';
import { diskRefusal, projectsStore } from '../../stores/projects';
import { useStore } from '../../stores/store';

export function LoadNotice() {
  const { t, locale } = useT();
  const { loadError, readOnly, saveError } = useStore(projectsStore);
  const refused = diskRefusal(saveError);
  if (readOnly) return <div className="notice error" role="alert" data-testid="read-only">{t('home.readOnly', { error: loadError ?? '' })}</div>;
  if (refused) return <div className="notice error" role="alert">{t('cull.saveFailed', { error: errorClause(t, locale, refused) })}</div>;
  if (loadError === 'corrupt') return <div className="notice" role="status" data-testid="set-aside">{t('cull.loadCorrupt')}</div>;
  return null;
}
