// The sheet of every workspace key, over the workspace; a click outside it closes it.
import { useT } from '../../../i18n/i18n';
import { useStore } from '../../../stores/store';
import { settingsStore } from '../../../stores/settings';
import { labels, MOD } from './keymap';
import '../../../styles/keys.css';

type Row = [keys: string, text: string];

export function helpSections(k: ReturnType<typeof labels>, space: string): [string, Row[]][] {
  return [
    ['decide', [[k.keep, 'keep'], [k.review, 'review'], [k.reject, 'reject'], ['', 'clearMark']]],
    ['stars', [['1–5', 'rate'], ['0', 'clearStars']]],
    ['move', [['← →', 'prevNext'], ['↑ ↓', 'rows'], ['PgUp PgDn', 'pages'], ['Home End', 'ends'], ['⇧', 'extend']]],
    ['view', [[space, 'zoom'], ['I', 'info'], [k.motion, 'motion'], ['?', 'helpKey']]],
    ['edit', [[`${MOD}+Z`, 'undo'], [`${MOD}+⇧+Z ${MOD}+Y`, 'redo'], [`${MOD}+] ${MOD}+[`, 'rotate'], [`${MOD}+F`, 'search']]],
    ['compare', [['↑ ↓', 'cmpRival'], ['← →', 'cmpGroup'], [`${k.keep} ${k.reject}`, 'cmpDecide'], ['0', 'cmpReset']]],
  ];
}

export function ShortcutHelp({ onClose }: { onClose: () => void }) {
  const { t } = useT();
  const { keymap } = useStore(settingsStore);
  const sections = helpSections(labels(keymap), t('inspector.space'));
  return (
    <div
      className="help-backdrop"
      data-testid="shortcut-help"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="help-sheet" role="dialog" aria-label={t('cull.help.title')}>
        <header>
          <h2>{t('cull.help.title')}</h2>
          <span className="muted">{t('cull.help.close')}</span>
        </header>
        <div className="help-sections">
          {sections.map(([name, rows]) => (
            <section key={name}>
              <h3>{t(`cull.help.${name}`)}</h3>
              {rows.map(([keys, text]) => (
                <div className="help-row" key={text}>
                  <span className="help-keys">
                    {keys
                      .split(' ')
                      .filter(Boolean)
                      .map((cap) => (
                        <kbd key={cap}>{cap}</kbd>
                      ))}
                  </span>
                  <span>{t(`cull.help.${text}`)}</span>
                </div>
              ))}
            </section>
          ))}
        </div>
      </div>
    </div>
  );
}
