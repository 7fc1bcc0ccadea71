// The styles module; it returns to the page it was opened from.
import { useT } from '../../i18n/i18n';
import { frameStore, showModule } from '../../stores/frame';
import { useStore } from '../../stores/store';
import { stylesStore } from '../../stores/styles';

export function StylesPage() {
  const { t } = useT();
  const { stylesOrigin } = useStore(frameStore);
  const styles = useStore(stylesStore);
  return (
    <div className="page">
      <button onClick={() => showModule(stylesOrigin)}>
        {t(stylesOrigin === 'settings' ? 'styles.backToSettings' : 'styles.backToProjects')}
      </button>
      <h1>{t('styles.title')}</h1>
      <p className="muted">{t('styles.pageDesc')}</p>
      <p>{t('styles.count', { count: styles.length })}</p>
    </div>
  );
}
