import { useEffect, useState } from 'react';
import { Segmented } from '../../components/Segmented';
import { useT } from '../../i18n/i18n';
import { settingsStore, updateSettings } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { choosePreset, conflicts, PRESETS, resetKeymap, resolve, setCustom, type KeyAction, type Keymap } from '../culling/keys/keymap';
import { ACTIONS, recordStep } from './keyRecording';
import { Row, Switch } from './Row';

export function KeysSection({ active }: { active: boolean }) {
  const { t } = useT();
  const { keymap, keyHints } = useStore(settingsStore);
  const [recording, setRecording] = useState<KeyAction | null>(null);
  const [messages, setMessages] = useState<Partial<Record<KeyAction, string>>>({});
  const keys = resolve(keymap);
  const clash = conflicts(keymap);
  const preset = PRESETS[keymap.preset === 'left' ? 'left' : 'default'];
  const actionName = (a: KeyAction) => t(`keys.${a}`);

  useEffect(() => {
    if (!active) setRecording(null);
  }, [active]);

  useEffect(() => {
    if (!recording) return;
    const onKey = (e: KeyboardEvent) => {
      const step = recordStep(recording, e, settingsStore.get().keymap);
      if (step.kind === 'ignore' && (e.metaKey || e.ctrlKey || e.altKey)) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      const say = (text: string) => setMessages((m) => ({ ...m, [recording]: text }));
      switch (step.kind) {
        case 'stop':
          return setRecording(null);
        case 'restore':
          setCustom(recording, null);
          say('');
          return setRecording(null);
        case 'fixed':
          return say(t('settings.keysFixed', { key: step.key }));
        case 'conflict':
          return say(t('settings.keysConflict', { key: step.key, action: actionName(step.with) }));
        case 'set':
          setCustom(recording, step.key);
          say('');
          return setRecording(null);
      }
    };
    // Before every other key handler of the page, so the workspace never sees the key.
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  });

  const start = (a: KeyAction) => {
    if (recording === a) return setRecording(null);
    setMessages((m) => ({ ...m, [a]: undefined }));
    setRecording(a);
  };

  const describe = (a: KeyAction): string | undefined => {
    if (recording === a) return messages[a] || t('settings.keysRecordingDesc');
    if (messages[a]) return messages[a];
    if (clash.has(a)) {
      const other = ACTIONS.find((b) => b !== a && keys[b] === keys[a])!;
      return t('settings.keysConflict', { key: keys[a].toUpperCase(), action: actionName(other) });
    }
    if (keys[a] !== preset[a]) return t('settings.keysCustom', { key: preset[a].toUpperCase() });
    if (a === 'motion') return t('settings.keysMotionOnly');
    return undefined;
  };

  const untouched = keymap.preset === 'default' && Object.keys(keymap.custom ?? {}).length === 0;

  return (
    <section id="sec-keys">
      <h2>{t('settings.keys')}</h2>
      <div className="card">
        <Row label={t('settings.keysPreset')}>
          <Segmented<Keymap['preset']>
            label={t('settings.keysPreset')}
            value={keymap.preset === 'left' ? 'left' : 'default'}
            onChange={(p) => {
              setRecording(null);
              choosePreset(p);
            }}
            choices={[
              { value: 'default', label: t('keys.preset.default') },
              { value: 'left', label: t('keys.preset.left') },
            ]}
          />
        </Row>
        {ACTIONS.map((a) => (
          <Row key={a} label={actionName(a)} desc={describe(a)} testId={`key-${a}`}>
            <span className={clash.has(a) ? 'keycap conflict' : 'keycap'} data-testid="keycap">
              {recording === a ? '…' : keys[a].toUpperCase()}
            </span>
            <button aria-pressed={recording === a} onClick={() => start(a)}>
              {t(recording === a ? 'settings.keysRecording' : 'settings.keysChange')}
            </button>
          </Row>
        ))}
        <Row label={t('settings.keyHints')}>
          <Switch label={t('settings.keyHints')} checked={keyHints} onChange={(v) => updateSettings({ keyHints: v })} />
        </Row>
        <Row label={t('settings.keysReset')} desc={t('settings.keysResetDesc')}>
          <button
            disabled={untouched}
            onClick={() => {
              setRecording(null);
              resetKeymap();
            }}
          >
            {t('settings.keysReset')}
          </button>
        </Row>
        <p className="row-desc keys-note">{t('settings.keysFixedHint')}</p>
      </div>
    </section>
  );
}
