// The model download prompt: what is missing and its size, the download's progress, and
// its error with a way to try again.
import { Modal } from '../components/Modal';
import { PackByHand, PackRefusals } from '../components/PackByHand';
import { useT, type Translate } from '../i18n/i18n';
import { errorClass, errorDetail, errorMessage } from '../lib/errors';
import { formatBytes, formatSpeed, unbroken } from '../lib/format';
import type { Locale } from '../i18n/i18n';
import {
  cancelPrompt,
  chooseStandard,
  closePrompt,
  hidePrompt,
  packStore,
  startDownload,
  unavailableReason,
  type Prompt,
} from '../stores/packs';
import { useStore } from '../stores/store';

export function progressLine(t: Translate, locale: Locale, p: Prompt): string {
  const pct = p.total > 0 ? Math.min(100, Math.round((p.done / p.total) * 100)) : 0;
  let tail: string;
  if (p.stage === 'verifying') tail = t('models.verifying');
  else if (p.stage === 'retrying') tail = p.retry > 0 ? t('models.retryingN', { n: p.retry }) : t('models.retrying');
  else if (p.stage === 'connecting' || (p.done === 0 && p.speed === 0)) tail = t('models.connecting');
  else tail = formatSpeed(locale, p.speed);
  return `${formatBytes(locale, p.done)} / ${formatBytes(locale, p.total)} · ${pct}% · ${tail}`;
}

// The packs of a prompt that cannot be had, each with why.
function Unavailable({ p }: { p: Prompt }) {
  const { t } = useT();
  const blocked = p.ids.map((id) => [id, unavailableReason(id)] as const).filter(([, why]) => why !== null);
  return (
    <div data-testid="pack-unavailable">
      {p.id === 'bundle' ? (
        <ul className="pack-list">
          {blocked.map(([id, why]) => (
            <li key={id}>
              <span>{t(`models.name.${id}`)}</span>
              <span className="muted">{t(`models.why.${why}`)}</span>
            </li>
          ))}
        </ul>
      ) : (
        <p>{t(`models.why.${blocked[0]?.[1] ?? 'nosource'}`)}</p>
      )}
      {p.offerStandard && <p>{t('models.notHereStandard')}</p>}
    </div>
  );
}

// A file of a pack asked for that is in the models folder but not taken: the download would
// replace it, so the prompt says so before the user pays for it.
function Refusals({ ids }: { ids: readonly string[] }) {
  return (
    <>
      {ids.map((id) => (
        <PackRefusals key={id} id={id} />
      ))}
    </>
  );
}

function Body({ p }: { p: Prompt }) {
  const { t, locale } = useT();
  const size = formatBytes(locale, p.bytes);
  if (p.phase === 'unavailable') return <Unavailable p={p} />;
  if (p.phase === 'error') {
    const cls = errorClass(p.error);
    const detail = errorDetail(p.error);
    return (
      <div role="alert">
        <p className="error-text">{cls === 'other' ? t('models.error') : errorMessage(t, locale, p.error)}</p>
        {detail && <p className="detail">{t('errors.detail', { detail })}</p>}
        <Refusals ids={p.ids} />
        <PackByHand ids={p.ids} testId="pack-by-hand" />
      </div>
    );
  }
  return (
    <>
      <p>{t(`models.body.${p.id}`, { size })}</p>
      {p.id === 'bundle' && (
        <ul className="pack-list">
          {p.ids.map((id, i) => (
            <li key={id}>
              <span>{t(`models.name.${id}`)}</span>
              <span className="num muted">{formatBytes(locale, p.sizes[i] ?? 0)}</span>
            </li>
          ))}
        </ul>
      )}
      {p.phase === 'ask' && <Refusals ids={p.ids} />}
      {p.phase === 'downloading' && (
        <>
          <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={p.total > 0 ? Math.round((p.done / p.total) * 100) : 0}>
            <div style={{ width: `${p.total > 0 ? Math.min(100, (p.done / p.total) * 100) : 0}%` }} />
          </div>
          <div className="num muted" data-testid="pack-progress">
            {progressLine(t, locale, p)}
          </div>
        </>
      )}
    </>
  );
}

export function ModelPrompt() {
  const { t, locale } = useT();
  const { prompt } = useStore(packStore);
  if (!prompt || prompt.hidden) return null;
  const p = prompt;
  return (
    <Modal
      testId="model-prompt"
      title={
        p.phase !== 'unavailable'
          ? t(`models.ask.${p.id}`)
          : p.id === 'bundle'
            ? t('models.notHereBundle')
            : t('models.notHereTitle', { name: t(`models.name.${p.id}`) })
      }
      onClose={closePrompt}
      footer={
        <>
          <button onClick={cancelPrompt}>{t('picker.cancel')}</button>
          {p.phase === 'downloading' && <button onClick={hidePrompt}>{t('models.background')}</button>}
          {(p.phase === 'ask' || p.phase === 'unavailable') && p.offerStandard && (
            <button onClick={chooseStandard}>{t('models.useStandard')}</button>
          )}
          {p.phase === 'ask' && (
            <button className="primary" onClick={() => void startDownload()}>
              {t('models.download', { size: unbroken(formatBytes(locale, p.bytes)) })}
            </button>
          )}
          {p.phase === 'error' && (
            <button className="primary" onClick={() => void startDownload()}>
              {t('models.retry')}
            </button>
          )}
        </>
      }
    >
      <Body p={p} />
    </Modal>
  );
}
