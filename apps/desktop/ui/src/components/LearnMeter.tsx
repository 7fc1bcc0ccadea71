// How far a style has learned: a track filled to the examples it has, three marks, and the
// status line. The compact variant on the style cards leaves the mark labels out.
import { useT } from '../i18n/i18n';
import { meterOf, type PrefsInfo } from '../stores/styles';

export function LearnMeter({ info, compact = false }: { info: PrefsInfo; compact?: boolean }) {
  const { t } = useT();
  const m = meterOf(info);
  const status = t(m.status.key, m.status.vars);
  const line = m.toFull !== null ? `${status} · ${t('meter.toFull', { n: m.toFull })}` : status;
  return (
    <div className={compact ? 'learn-meter compact' : 'learn-meter'} data-testid="learn-meter">
      <div
        className="meter-track"
        role="meter"
        aria-valuemin={0}
        aria-valuemax={m.full}
        aria-valuenow={Math.min(m.have, m.full)}
        aria-label={t('meter.aria', { have: m.have, full: m.full })}
      >
        <div className="meter-fill" style={{ width: `${m.fill * 100}%` }} />
        {m.marks.map((k) => (
          <span key={k.key} className={k.lit ? 'meter-mark lit' : 'meter-mark'} style={{ left: `${Math.min(1, k.pos) * 100}%` }} />
        ))}
      </div>
      {!compact && (
        <div className="meter-labels">
          {m.marks.map((k) => (
            <span key={k.key} className={k.lit ? 'lit' : undefined}>{`${k.at} · ${t(`meter.${k.key}`)}`}</span>
          ))}
        </div>
      )}
      <div className="meter-status muted">{line}</div>
    </div>
  );
}
