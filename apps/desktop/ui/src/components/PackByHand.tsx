// How to install packs without a connection: the models folder, the files they still need
// there with their sizes, and the README's section that says more; and, for a file put there
// that is not the model list's, why it is not taken.
import { useT } from '../i18n/i18n';
import { formatBytes } from '../lib/format';
import { packStore } from '../stores/packs';
import { useStore } from '../stores/store';

export function PackByHand({ ids, testId }: { ids: readonly string[]; testId?: string }) {
  const { t, locale } = useT();
  const { packs } = useStore(packStore);
  const shown = packs.filter((p) => ids.includes(p.id) && !p.installed && p.folder);
  const needs = shown.flatMap((p) => p.needs ?? []);
  if (shown.length === 0 || needs.length === 0) return null;
  return (
    <div className="pack-by-hand" data-testid={testId}>
      <p>{t('models.byHand')}</p>
      <p className="pack-folder">
        {t('models.folder')}
        <code className="path">{shown[0]!.folder}</code>
      </p>
      <ul className="pack-list">
        {needs.map((n) => (
          <li key={n.file}>
            <code>{n.file}</code>
            <span className="num muted">{formatBytes(locale, n.size)}</span>
          </li>
        ))}
      </ul>
      <p className="muted">{t('models.readme')}</p>
    </div>
  );
}

// One line for each file of the pack that is there but refused.
export function PackRefusals({ id }: { id: string }) {
  const { t, locale } = useT();
  const { packs } = useStore(packStore);
  const refused = packs.find((p) => p.id === id && !p.installed)?.refused ?? [];
  if (refused.length === 0) return null;
  return (
    <>
      {refused.map((r) => (
        <p key={r.file} className="error-text" data-testid={`refused-${id}`}>
          {r.why === 'unreadable'
            ? t('models.refusedRead', { file: r.file })
            : r.listed > 0 && r.listed !== r.size
              ? t('models.refusedSize', { file: r.file, size: formatBytes(locale, r.size), listed: formatBytes(locale, r.listed) })
              : t('models.refused', { file: r.file })}
        </p>
      ))}
    </>
  );
}
