import { SettingRow } from '../../components/SettingRow';
import { useT } from '../../i18n/i18n';
import { PACK_IDS, ensurePack, packStore, removePack } from '../../stores/packs';
import { useStore } from '../../stores/store';

export function ModelsSection() {
  const { t } = useT();
  const { packs } = useStore(packStore);
  return (
    <section id="models">
      <h2>{t('models.title')}</h2>
      <p className="row-desc">{t('models.titleDesc')}</p>
      {PACK_IDS.map((id) => {
        // A pack the back end has not reported (its list could not be read) offers the
        // download, which then asks again.
        const p = packs.find((x) => x.id === id);
        return (
          <SettingRow key={id} title={t(`models.name.${id}`)} desc={t(`models.desc.${id}`)}>
            {p?.installed ? (
              <span className="muted">
                {t(p.bundled ? 'models.bundled' : 'models.have')}
                {!p.bundled && (
                  <button style={{ marginLeft: 8 }} onClick={() => void removePack(id).catch(() => {})}>
                    {t('models.remove')}
                  </button>
                )}
              </span>
            ) : (
              <button data-testid={`get-${id}`} onClick={() => void ensurePack(id, true)}>
                {t('models.get')}
              </button>
            )}
          </SettingRow>
        );
      })}
    </section>
  );
}
