// The dialog frame: title, body and a footer of buttons over a dimmed backdrop.
import { useEffect, useId, type ReactNode } from 'react';
import { createStore } from '../stores/store';

// Above zero while any dialog is open: the workspace's global keys stand aside.
export const openDialogs = createStore(0);

export interface ModalProps {
  title: ReactNode;
  children: ReactNode;
  footer: ReactNode;
  onClose: () => void;
  locked?: boolean;
  wide?: boolean;
  testId?: string;
}

export function Modal({ title, children, footer, onClose, locked = false, wide = false, testId }: ModalProps) {
  const titleId = useId();
  useEffect(() => {
    openDialogs.update((n) => n + 1);
    return () => openDialogs.update((n) => n - 1);
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !locked) {
        e.stopPropagation();
        onClose();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [locked, onClose]);
  return (
    <div
      className="backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && !locked) onClose();
      }}
    >
      <div className={wide ? 'dialog wide' : 'dialog'} role="dialog" aria-modal="true" aria-labelledby={titleId} data-testid={testId}>
        <h2 className="dialog-title" id={titleId}>
          {title}
        </h2>
        <div className="dialog-body">{children}</div>
        <div className="dialog-foot">{footer}</div>
      </div>
    </div>
  );
}
