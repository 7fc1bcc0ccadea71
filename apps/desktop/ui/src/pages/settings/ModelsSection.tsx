import { SettingRow } from '../../components/SettingRow';
import { useT } from '../../i18n/i18n';
import { ensurePack, packStore, removePack } from '../../stores/packs';
import { useStore } from '../../stores/store';

export function ModelsSection() {
  const { t } = useT();
  const { packs } = useStore(packStore);
  return (
    <section id="models">
      <h2>{t('models.title')}</h2>
      <p className="row-desc">{t('models.titleDesc')}</p>
      {packs.map((p) => (
        <SettingRow key={p.id} title={t(`models.name.${p.id}`)} desc={t(`models.desc.${p.id}`)}>
          {p.installed ? (
            <span className="muted">
              {t(p.bundled ? 'models.bundled' : 'models.have')}
              {!p.bundled && (
                <button style={{ marginLeft: 8 }} onClick={() => void removePack(p.id).catch(() => {})}>
                  {t('models.remove')}
                </button>
              )}
            </span>
          ) : (
            <button onClick={() => void ensurePack(p.id)}>{t('models.get')}</button>
          )}
        </SettingRow>
      ))}
    </section>
  );
}
