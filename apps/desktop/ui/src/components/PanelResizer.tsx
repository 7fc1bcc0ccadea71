// The handle on a side panel's inner edge: drag to resize, double-click for the default width,
// arrow keys to move the edge. The width is stored when a drag or a key press ends.
import { useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { useT } from '../i18n/i18n';
import { resetPanelWidth, setPanelWidth, type Panel } from '../stores/storage';

export interface PanelResizerProps {
  panel: Panel;
  width: number;
  onWidth: (w: number) => void;
  onDragging?: (dragging: boolean) => void;
}

export function PanelResizer({ panel, width, onWidth, onDragging }: PanelResizerProps) {
  const { t } = useT();
  // The filter panel sits left of the photos and grows to the right; the inspector the other way.
  const sign = panel === 'filter' ? 1 : -1;
  const drag = useRef<{ x: number; w: number; last: number } | null>(null);
  const [dragging, setDragging] = useState(false);

  const down = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.currentTarget.setPointerCapture?.(e.pointerId);
    drag.current = { x: e.clientX, w: width, last: width };
    setDragging(true);
    onDragging?.(true);
  };
  const move = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    d.last = setPanelWidth(panel, d.w + (e.clientX - d.x) * sign, false);
    onWidth(d.last);
  };
  const up = () => {
    const d = drag.current;
    if (!d) return;
    drag.current = null;
    if (d.last !== d.w) onWidth(setPanelWidth(panel, d.last, true));
    setDragging(false);
    onDragging?.(false);
  };
  const key = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    e.preventDefault();
    e.stopPropagation();
    const step = (e.shiftKey ? 40 : 12) * (e.key === 'ArrowRight' ? 1 : -1);
    onWidth(setPanelWidth(panel, width + step * sign, true));
  };

  return (
    <div
      className={`panel-resizer ${panel === 'filter' ? 'at-right' : 'at-left'}${dragging ? ' dragging' : ''}`}
      role="separator"
      aria-orientation="vertical"
      aria-valuenow={width}
      tabIndex={0}
      title={t('cull.resizeHint')}
      data-testid={`resizer-${panel}`}
      onPointerDown={down}
      onPointerMove={move}
      onPointerUp={up}
      onPointerCancel={up}
      onDoubleClick={() => onWidth(resetPanelWidth(panel))}
      onKeyDown={key}
    />
  );
}
