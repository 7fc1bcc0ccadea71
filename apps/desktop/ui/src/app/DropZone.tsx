// Folders dropped on the window start a project.
import { useEffect, useState } from 'react';
import { DRAG_EVENTS, invoke, listen } from '../bridge/bridge';
import { useT } from '../i18n/i18n';
import { errorClass, errorMessage, errorText } from '../lib/errors';
import { showModule } from '../stores/frame';
import { openFoldersAsProject } from '../stores/projects';

export function DropZone() {
  const { t, locale } = useT();
  const [over, setOver] = useState(false);
  // A drop whose folders lie on a share that does not answer: its error text, said until
  // closed or the next drag.
  const [stalled, setStalled] = useState<string | null>(null);
  useEffect(() => {
    const stops: Promise<() => void>[] = [
      listen(DRAG_EVENTS.enter, () => {
        setOver(true);
        setStalled(null);
      }),
      listen(DRAG_EVENTS.leave, () => setOver(false)),
      listen<{ paths?: string[] }>(DRAG_EVENTS.drop, async (p) => {
        setOver(false);
        setStalled(null);
        try {
          const dirs = await invoke<string[]>('dropped_folders', { paths: p?.paths ?? [] });
          if (await openFoldersAsProject(dirs)) showModule('culling');
        } catch (e) {
          // The look is answered within a few seconds when a share holds it, and its own late
          // answer opens nothing; any other drop that cannot be read is ignored.
          const text = errorText(e);
          if (errorClass(text) === 'stalled') setStalled(text);
        }
      }),
    ];
    return () => stops.forEach((s) => void s.then((f) => f()).catch(() => {}));
  }, []);
  if (over) {
    return (
      <div className="drop-overlay" data-testid="drop-overlay">
        <div>
          <h2>{t('drop.title')}</h2>
          <p className="muted">{t('drop.body')}</p>
        </div>
      </div>
    );
  }
  if (!stalled) return null;
  return (
    <div className="toast" role="alert" data-testid="drop-error">
      <span>{errorMessage(t, locale, stalled)}</span>
      <button onClick={() => setStalled(null)}>{t('drop.close')}</button>
    </div>
  );
}
