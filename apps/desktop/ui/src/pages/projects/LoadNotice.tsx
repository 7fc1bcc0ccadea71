// What went wrong with the project file: set aside, read-only, or the last save failed.
import { useT } from '../../i18n/i18n';
import { projectsStore } from '../../stores/projects';
import { useStore } from '../../stores/store';

export function LoadNotice() {
  const { t } = useT();
  const { loadError, readOnly, saveError } = useStore(projectsStore);
  if (readOnly) return <div className="notice error" role="alert" data-testid="read-only">{t('home.readOnly', { error: loadError ?? '' })}</div>;
  if (saveError) return <div className="notice error" role="alert">{t('cull.saveFailed', { error: saveError })}</div>;
  if (loadError === 'corrupt') return <div className="notice" role="status" data-testid="set-aside">{t('cull.loadCorrupt')}</div>;
  return null;
}
