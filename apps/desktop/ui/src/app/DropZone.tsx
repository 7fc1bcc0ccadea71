// Folders dropped on the window start a project.
import { useEffect, useState } from 'react';
import { DRAG_EVENTS, invoke, listen } from '../bridge/bridge';
import { useT } from '../i18n/i18n';
import { showModule } from '../stores/frame';
import { openFoldersAsProject } from '../stores/projects';

export function DropZone() {
  const { t } = useT();
  const [over, setOver] = useState(false);
  useEffect(() => {
    const stops: Promise<() => void>[] = [
      listen(DRAG_EVENTS.enter, () => setOver(true)),
      listen(DRAG_EVENTS.leave, () => setOver(false)),
      listen<{ paths?: string[] }>(DRAG_EVENTS.drop, async (p) => {
        setOver(false);
        try {
          const dirs = await invoke<string[]>('dropped_folders', { paths: p?.paths ?? [] });
          if (await openFoldersAsProject(dirs)) showModule('culling');
        } catch {
          /* a drop that cannot be read is ignored */
        }
      }),
    ];
    return () => stops.forEach((s) => void s.then((f) => f()).catch(() => {}));
  }, []);
  if (!over) return null;
  return (
    <div className="drop-overlay" data-testid="drop-overlay">
      <div>
        <h2>{t('drop.title')}</h2>
        <p className="muted">{t('drop.body')}</p>
      </div>
    </div>
  );
}
