// A setting the program could not keep for its next start (its disk is full): said at the foot
// of the window until closed or until a later change is kept.
import { useT } from '../i18n/i18n';
import { errorMessage } from '../lib/errors';
import { unkeptSetting } from '../stores/storage';
import { useStore } from '../stores/store';

export function UnkeptSetting() {
  const { t, locale } = useT();
  const why = useStore(unkeptSetting);
  if (!why) return null;
  return (
    <div className="toast" role="alert" data-testid="setting-unkept">
      <span>{t('settings.unkept', { error: errorMessage(t, locale, why) })}</span>
      <button onClick={() => unkeptSetting.set(null)}>{t('viewer.close')}</button>
    </div>
  );
}
