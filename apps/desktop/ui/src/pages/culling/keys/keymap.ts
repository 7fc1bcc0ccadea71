// The marking keys: two presets, the user's own keys over them, and the keys no one may
// take (digits rate, arrows move, space opens the viewer...).
import { getSettings, updateSettings, type UiSettings } from '../../../stores/settings';

export type Keymap = UiSettings['keymap'];
export type KeyAction = 'keep' | 'review' | 'reject' | 'motion';
export type MarkingAction = Exclude<KeyAction, 'motion'>;
export type ResolvedKeys = Record<KeyAction, string>;

// The order matters: a key shared by two actions (a conflict) goes to the first.
// This build speaks Linux's modifiers: Ctrl where a Mac would show ⌘.
export const MOD = 'Ctrl';

export const ACTIONS: readonly KeyAction[] = ['keep', 'review', 'reject', 'motion'];

export const PRESETS: Record<Keymap['preset'], ResolvedKeys> = {
  default: { keep: 'p', review: 'r', reject: 'x', motion: 'm' },
  left: { keep: 'z', review: 'c', reject: 'x', motion: 'v' },
};

const RESERVED = new Set([
  '0', '1', '2', '3', '4', '5', ' ', 'arrowup', 'arrowdown', 'arrowleft', 'arrowright', 'pageup', 'pagedown',
  'home', 'end', 'escape', '?', '+', '-', '=', 'tab', 'enter', 'backspace', 'delete',
]);

export function isAssignable(key: unknown): key is string {
  return typeof key === 'string' && [...key].length === 1 && key.trim() !== '' && !RESERVED.has(key.toLowerCase());
}

const presetOf = (keymap: Keymap | undefined): ResolvedKeys => PRESETS[keymap?.preset === 'left' ? 'left' : 'default'];

const resolved = new WeakMap<object, ResolvedKeys>();

export function resolve(keymap: Keymap | undefined = getSettings().keymap): ResolvedKeys {
  const cached = keymap && resolved.get(keymap);
  if (cached) return cached;
  const keys = { ...presetOf(keymap) };
  const custom = keymap?.custom ?? {};
  for (const a of ACTIONS) {
    const k = custom[a];
    if (isAssignable(k)) keys[a] = k.toLowerCase();
  }
  if (keymap) resolved.set(keymap, keys);
  return keys;
}

export function label(action: KeyAction, keymap?: Keymap): string {
  return resolve(keymap)[action].toUpperCase();
}

export function labels(keymap?: Keymap): Record<KeyAction, string> {
  const keys = resolve(keymap);
  return { keep: keys.keep.toUpperCase(), review: keys.review.toUpperCase(), reject: keys.reject.toUpperCase(), motion: keys.motion.toUpperCase() };
}

type KeyLike = Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey' | 'altKey'>;

export function actionOfKey(e: KeyLike, keymap?: Keymap): KeyAction | null {
  if (e.metaKey || e.ctrlKey || e.altKey) return null;
  const key = e.key.toLowerCase();
  const keys = resolve(keymap);
  return ACTIONS.find((a) => keys[a] === key) ?? null;
}

export function markingActionOfKey(e: KeyLike, keymap?: Keymap): MarkingAction | null {
  const a = actionOfKey(e, keymap);
  return a === 'motion' ? null : a;
}

export type KeyCheck = { kind: 'fixed' } | { kind: 'conflict'; with: KeyAction } | null;

export function check(action: KeyAction, key: string, keymap?: Keymap): KeyCheck {
  if (!isAssignable(key)) return { kind: 'fixed' };
  const keys = resolve(keymap);
  const lower = key.toLowerCase();
  const other = ACTIONS.find((a) => a !== action && keys[a] === lower);
  return other ? { kind: 'conflict', with: other } : null;
}

export function conflicts(keymap?: Keymap): Set<KeyAction> {
  const keys = resolve(keymap);
  return new Set(ACTIONS.filter((a) => ACTIONS.some((b) => b !== a && keys[b] === keys[a])));
}

export function setCustom(action: KeyAction, key: string | null | undefined): void {
  const keymap = getSettings().keymap;
  const custom = { ...keymap.custom };
  if (!key || key.toLowerCase() === presetOf(keymap)[action]) delete custom[action];
  else custom[action] = key.toLowerCase();
  updateSettings({ keymap: { preset: keymap.preset, custom } });
}

export function choosePreset(preset: Keymap['preset']): void {
  updateSettings({ keymap: { preset, custom: {} } });
}

export function resetKeymap(): void {
  choosePreset('default');
}
