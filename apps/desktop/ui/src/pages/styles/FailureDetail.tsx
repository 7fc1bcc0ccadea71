// The raw text of a failure, kept apart from the sentence that says it in the page's
// language: folded under "Details", selectable for a bug report, marked as the English the
// back end writes it in.
import { useT } from '../../i18n/i18n';

export function FailureDetail({ text }: { text: string }) {
  const { t } = useT();
  return (
    <details className="failure-detail" data-testid="failure-detail">
      <summary>{t('styles.failedDetail')}</summary>
      <code lang="en">{text}</code>
    </details>
  );
}
