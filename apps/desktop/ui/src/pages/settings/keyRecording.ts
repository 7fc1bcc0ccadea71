// Recording a new mark key: what one key press does while an action waits for its key.
import { check, ACTIONS, type KeyAction, type Keymap } from '../culling/keys/keymap';

export type RecordStep =
  | { kind: 'ignore' }
  | { kind: 'stop' }
  | { kind: 'restore' }
  | { kind: 'fixed'; key: string }
  | { kind: 'conflict'; key: string; with: KeyAction }
  | { kind: 'set'; key: string };

type KeyLike = Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey' | 'altKey'>;

// Keys with Command, Control or Option pass through untouched ("ignore").
export function recordStep(action: KeyAction, e: KeyLike, keymap: Keymap): RecordStep {
  if (e.metaKey || e.ctrlKey || e.altKey) return { kind: 'ignore' };
  if (e.key === 'Escape') return { kind: 'stop' };
  if (e.key === 'Backspace' || e.key === 'Delete') return { kind: 'restore' };
  if ([...e.key].length !== 1) return { kind: 'ignore' };
  const shown = e.key === ' ' ? 'Space' : e.key.toUpperCase();
  const verdict = check(action, e.key, keymap);
  if (verdict?.kind === 'fixed') return { kind: 'fixed', key: shown };
  if (verdict?.kind === 'conflict') return { kind: 'conflict', key: shown, with: verdict.with };
  return { kind: 'set', key: e.key.toLowerCase() };
}

export { ACTIONS };
