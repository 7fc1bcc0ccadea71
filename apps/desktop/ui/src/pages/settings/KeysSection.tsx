import { useT } from '../../i18n/i18n';

export function KeysSection({ active }: { active: boolean }) {
  const { t } = useT();
  void active;
  return (
    <section id="sec-keys">
      <h2>{t('settings.keys')}</h2>
      <div className="card">
        <p className="row-desc">{t('settings.keysFixedHint')}</p>
      </div>
    </section>
  );
}
