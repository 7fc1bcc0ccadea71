// A question with "Cancel" and one confirming (destructive) button; confirming closes it first.
import type { ReactNode } from 'react';
import { useT } from '../i18n/i18n';
import { Modal } from './Modal';

export function Confirm({ title, body, action, onConfirm, onClose, testId, children }: { title: string; body: ReactNode; action: string; onConfirm: () => void; onClose: () => void; testId?: string; children?: ReactNode }) {
  const { t } = useT();
  return (
    <Modal
      title={title}
      onClose={onClose}
      testId={testId}
      footer={
        <>
          <button onClick={onClose}>{t('organize.cancel')}</button>
          <button
            className="danger primary"
            onClick={() => {
              onClose();
              onConfirm();
            }}
          >
            {action}
          </button>
        </>
      }
    >
      <p>{body}</p>
      {children}
    </Modal>
  );
}
