// One style: avatar, editable name, tags, its menu, the facts line, the meter and learning.
import { useState } from 'react';
import { InlineName } from '../../components/InlineName';
import { LearnMeter } from '../../components/LearnMeter';
import { RowMenu, type RowAction } from '../../components/RowMenu';
import { countPhrases, useT } from '../../i18n/i18n';
import { lastPart } from '../../stores/projects';
import { createdAt, displayName, learnFailure, makeDefault, renameStyle, type StyleInfo } from '../../stores/styles';
import { FailureDetail } from './FailureDetail';

export interface StyleCardProps {
  style: StyleInfo;
  index: number;
  users: string[];
  learning: number | null;
  busy: boolean;
  failed: string | null; // the text of the last learning's failure
  onLearn: () => void;
  onClear: () => void;
  onDelete: () => void;
}

export const learnedAny = (s: StyleInfo) => (s.info?.labels ?? 0) + (s.info?.refs ?? 0) > 0;

export function StyleCard({ style: s, index, users, learning, busy, failed, onLearn, onClear, onDelete }: StyleCardProps) {
  const { t, locale } = useT();
  const [editing, setEditing] = useState(false);
  const name = displayName(s, t('styles.defaultName'));
  const info = s.info;
  const learned = learnedAny(s);
  const facts = [learned ? t('styles.stats', countPhrases(t, { labels: ['styles.manualChoices', info!.labels], refs: ['styles.refPhotos', info!.refs] })) : t('styles.empty')];
  if (info && info.refs > 0 && info.refs_from) facts.push(lastPart(info.refs_from));
  if (users.length) facts.push(t('styles.usedBy', { count: users.length }));
  const made = createdAt(s.id);
  if (made !== null) facts.push(t('styles.createdOn', { date: new Intl.DateTimeFormat(locale, { dateStyle: 'medium' }).format(made) }));
  const failure = failed !== null ? learnFailure(t, failed) : null;
  if (failure) facts.push(failure.text);
  const actions: RowAction[] = [];
  if (!s.is_default) actions.push({ label: t('styles.makeDefault'), onChoose: () => void makeDefault(s.id) });
  if (learned) actions.push({ label: t('styles.reset'), onChoose: onClear });
  if (!s.is_default) actions.push({ label: t('styles.delete'), onChoose: onDelete, danger: true });
  return (
    <article className="style-card" data-testid="style-card" style={{ animationDelay: `${0.024 * Math.min(index, 8)}s` }}>
      <div className="style-head">
        <span className="style-avatar" aria-hidden="true">
          {name.charAt(0).toUpperCase()}
        </span>
        <span className="style-name" onClick={() => setEditing(true)}>
          <InlineName
            className="card-name"
            value={s.name.trim()}
            placeholder={t('styles.defaultName')}
            editing={editing}
            setEditing={setEditing}
            onCommit={(next) => void renameStyle(s.id, next)}
          />
        </span>
        {s.is_default && <span className="tag">{t('styles.isDefault')}</span>}
        {learned && <span className="tag">{t(info!.active ? 'styles.active' : 'styles.warming')}</span>}
        {actions.length > 0 && <RowMenu label={t('styles.more')} actions={actions} />}
      </div>
      <div className="card-facts muted" data-testid="style-facts">
        {facts.join(' · ')}
      </div>
      {failure?.detail && <FailureDetail text={failure.detail} />}
      {info && <LearnMeter info={info} compact />}
      <div>
        <button disabled={busy} onClick={onLearn}>
          {learning !== null ? t('styles.learning', { pct: Math.round(learning * 100) }) : t('styles.learnFolder')}
        </button>
      </div>
    </article>
  );
}
