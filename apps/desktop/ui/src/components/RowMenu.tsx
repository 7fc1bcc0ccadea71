// The three-dots button of a card or row and its small list of actions. A press outside,
// Escape or choosing an action closes it.
import { useEffect, useRef, useState } from 'react';

export interface RowAction {
  label: string;
  onChoose: () => void;
  danger?: boolean;
}

export function RowMenu({ label, actions, disabled = false }: { label: string; actions: RowAction[]; disabled?: boolean }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        setOpen(false);
      }
    };
    window.addEventListener('mousedown', onDown);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('mousedown', onDown);
      window.removeEventListener('keydown', onKey);
    };
  }, [open]);
  return (
    <div className="row-menu" ref={root}>
      <button aria-label={label} aria-haspopup="menu" aria-expanded={open} disabled={disabled} onClick={() => setOpen(!open)}>
        ⋯
      </button>
      {open && (
        <ul role="menu">
          {actions.map((a) => (
            <li key={a.label}>
              <button
                role="menuitem"
                className={a.danger ? 'danger' : undefined}
                onClick={() => {
                  setOpen(false);
                  a.onChoose();
                }}
              >
                {a.label}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
