import { useT } from '../../i18n/i18n';
import { ensurePacks, isInstalled, packStore, unavailableReason } from '../../stores/packs';
import { scanInfoStore, settingsStore, updateSettings, type Tier } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { scanInfoLines, TIER_MAIN_PACK, tierLabelKey, tierPacks } from './logic';
import { Row } from './Row';

function HardwareBox() {
  const { t } = useT();
  const lines = scanInfoLines(t, useStore(scanInfoStore));
  return (
    <div data-testid="analysis-how">
      <p>{t('settings.analysisHowText')}</p>
      <h4>{t('settings.hwTitle')}</h4>
      {lines ? (
        <dl className="facts">
          <dt>{t('settings.hwQuality')}</dt>
          <dd>{lines.quality}</dd>
          <dt>{t('settings.hwClip')}</dt>
          <dd>{lines.clip}</dd>
          <dt>{t('settings.hwVision')}</dt>
          <dd>{lines.vision}</dd>
          <dt>{t('settings.hwCores')}</dt>
          <dd>{lines.cores}</dd>
        </dl>
      ) : (
        <p className="muted">{t('settings.hwNone')}</p>
      )}
    </div>
  );
}

const TIERS: Tier[] = ['fast', 'high', 'ultra'];

export async function chooseTier(tier: Tier | null): Promise<void> {
  if (tier === null) {
    updateSettings({ tier: null });
    return;
  }
  const answer = await ensurePacks(tierPacks(tier));
  if (answer === 'cancelled') return;
  updateSettings({ tier, tierRev: settingsStore.get().tierRev + 1 });
}

export function AnalysisSection() {
  const { t } = useT();
  const { tier } = useStore(settingsStore);
  useStore(packStore);
  return (
    <section id="sec-performance">
      <h2>{t('settings.analysis')}</h2>
      <div className="card">
        <Row label={t('settings.analysisHow')} info={<HardwareBox />}>
          <span className="muted" data-testid="tier-now">
            {t(tierLabelKey(tier))}
          </span>
        </Row>
        <Row
          label={t('settings.tierTitle')}
          below={
            <div role="radiogroup" aria-label={t('settings.tierTitle')} className="radios" data-testid="tiers">
              <label className="radio">
                <input type="radio" name="tier" checked={tier === null} onChange={() => void chooseTier(null)} />
                <span>
                  <span>{t('settings.tierAuto')}</span>
                  <span className="row-desc">{t('settings.tierAutoDesc')}</span>
                </span>
              </label>
              {TIERS.map((x) => {
                // A tier whose models this build cannot get is not offered, and says why.
                const why = [TIER_MAIN_PACK[x], ...tierPacks(x)].map(unavailableReason).find((r) => r !== null) ?? null;
                return (
                  <label className={`radio${why ? ' disabled' : ''}`} key={x}>
                    <input
                      type="radio"
                      name="tier"
                      checked={tier === x}
                      disabled={why !== null && tier !== x}
                      onChange={() => void chooseTier(x)}
                      data-testid={`tier-${x}`}
                    />
                    <span>
                      <span>{t(tierLabelKey(x))}</span>
                      <span className="row-desc" data-testid={`tier-desc-${x}`}>
                        {t(`settings.tierDesc.${x}`)} ·{' '}
                        {why
                          ? t('models.notHere')
                          : t(isInstalled(TIER_MAIN_PACK[x]) ? 'settings.tierInstalled' : 'settings.tierDownload')}
                      </span>
                      {why && (
                        <span className="row-desc" data-testid={`tier-why-${x}`}>
                          {t(`models.why.${why}`)}
                        </span>
                      )}
                    </span>
                  </label>
                );
              })}
              <p className="row-desc">{t('settings.tierHint')}</p>
            </div>
          }
        />
      </div>
    </section>
  );
}
