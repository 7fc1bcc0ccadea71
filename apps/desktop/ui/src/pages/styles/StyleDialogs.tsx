// The styles page's dialogs: a new style, and the confirmations to clear or delete one.
import { useState } from 'react';
import { Confirm } from '../../components/Confirm';
import { Modal } from '../../components/Modal';
import { countPhrases, useT } from '../../i18n/i18n';
import { clearStyle, deleteStyle, displayName, type StyleInfo } from '../../stores/styles';

export function NewStyleDialog({ onClose, onCreate }: { onClose: () => void; onCreate: (name: string, learn: boolean) => void }) {
  const { t, list } = useT();
  const [name, setName] = useState('');
  const [learn, setLearn] = useState(true);
  const ok = name.trim() !== '';
  const submit = () => {
    if (!ok) return;
    onClose();
    onCreate(name.trim(), learn);
  };
  return (
    <Modal
      title={t('styles.new')}
      onClose={onClose}
      testId="new-style"
      footer={
        <>
          <button onClick={onClose}>{t('organize.cancel')}</button>
          <button className="primary" disabled={!ok} onClick={submit}>
            {t(learn ? 'styles.createAndLearn' : 'styles.create')}
          </button>
        </>
      }
    >
      <label className="field">
        <span>{t('styles.newName')}</span>
        <input
          autoFocus
          maxLength={40}
          value={name}
          placeholder={t('styles.newPlaceholder')}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && submit()}
        />
      </label>
      <div className="row-buttons examples">
        {list('styles.newExamples').map((x) => (
          <button key={x} className="chip" onClick={() => setName(x)}>
            {x}
          </button>
        ))}
      </div>
      <label className="switch-row">
        <input type="checkbox" role="switch" checked={learn} onChange={(e) => setLearn(e.target.checked)} />
        <span>
          <span>{t('styles.newLearn')}</span>
          <span className="muted detail">{t('styles.newLearnDesc')}</span>
        </span>
      </label>
    </Modal>
  );
}

type Ask = { kind: 'clear' | 'delete'; style: StyleInfo; users: string[] };

export function ConfirmStyle({ ask, onClose }: { ask: Ask; onClose: () => void }) {
  const { t, locale } = useT();
  const { kind, style, users } = ask;
  const name = displayName(style, t('styles.defaultName'));
  const counts = countPhrases(t, { labels: ['styles.choices', style.info?.labels ?? 0], refs: ['styles.refPhotos', style.info?.refs ?? 0] });
  const names = new Intl.ListFormat(locale, { type: 'conjunction' }).format(users);
  return (
    <Confirm
      title={t(kind === 'clear' ? 'styles.confirmResetTitle' : 'styles.confirmDeleteTitle', { name })}
      body={t(kind === 'clear' ? 'styles.confirmResetBody' : 'styles.confirmDeleteBody', counts)}
      action={t(kind === 'clear' ? 'styles.confirmResetAction' : 'styles.confirmDeleteAction')}
      onConfirm={() => void (kind === 'clear' ? clearStyle(style.id) : deleteStyle(style.id))}
      onClose={onClose}
      testId={`confirm-${kind}`}
    >
      {kind === 'delete' && users.length > 0 && <p>{t('styles.confirmDeleteUsed', { count: users.length, names })}</p>}
    </Confirm>
  );
}

export type { Ask };
