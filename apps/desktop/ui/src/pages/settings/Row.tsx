// The pieces every settings section is made of: a row (label, description, "?" popover,
// control, block below), the explanation popover and the switch.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useT } from '../../i18n/i18n';
import { placePopover } from './logic';

export function Explain({ children }: { children: ReactNode }) {
  const { t } = useT();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number; width: number } | null>(null);
  useLayoutEffect(() => {
    if (!open || !button.current || !pop.current) return;
    const r = button.current.getBoundingClientRect();
    setPos(placePopover(r, pop.current.offsetHeight, { width: window.innerWidth, height: window.innerHeight }));
  }, [open]);
  useEffect(() => {
    if (!open) return;
    const close = () => setOpen(false);
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (!pop.current?.contains(target) && !button.current?.contains(target)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        close();
      }
    };
    window.addEventListener('mousedown', onDown);
    window.addEventListener('keydown', onKey);
    window.addEventListener('resize', close);
    window.addEventListener('scroll', close, true);
    return () => {
      window.removeEventListener('mousedown', onDown);
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('resize', close);
      window.removeEventListener('scroll', close, true);
    };
  }, [open]);
  return (
    <>
      <button ref={button} className="explain" aria-label={t('settings.learnMore')} aria-expanded={open} onClick={() => (setOpen(!open), setPos(null))}>
        ?
      </button>
      {open &&
        createPortal(
          <div
            ref={pop}
            className="popover"
            role="dialog"
            data-testid="explain"
            style={pos ? { left: pos.left, top: pos.top, width: pos.width } : { visibility: 'hidden', width: Math.min(340, window.innerWidth - 24) }}
          >
            {children}
          </div>,
          document.body,
        )}
    </>
  );
}

export function Row({
  label,
  desc,
  info,
  children,
  below,
  testId,
  title = false,
}: {
  label: ReactNode;
  desc?: ReactNode;
  info?: ReactNode;
  children?: ReactNode;
  below?: ReactNode;
  testId?: string;
  title?: boolean;
}) {
  return (
    <div className={title ? 'srow srow-title' : 'srow'} data-testid={testId}>
      <div className="srow-main">
        <div className="srow-text">
          <div className="srow-label">
            {label}
            {info && <Explain>{info}</Explain>}
          </div>
          {desc !== undefined && desc !== '' && <div className="row-desc" data-role="desc">{desc}</div>}
        </div>
        {children !== undefined && <div className="srow-control">{children}</div>}
      </div>
      {below && <div className="srow-below">{below}</div>}
    </div>
  );
}

export function Switch({ label, checked, onChange, disabled }: { label: string; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean }) {
  return (
    <input
      type="checkbox"
      role="switch"
      className="switch"
      aria-label={label}
      checked={checked}
      disabled={disabled}
      onChange={(e) => onChange(e.target.checked)}
    />
  );
}

