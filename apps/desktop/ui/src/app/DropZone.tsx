// Folders dropped on the window start a project.
import { useEffect, useState } from 'react';
import { DRAG_EVENTS, listen } from '../bridge/bridge';
import { useT } from '../i18n/i18n';
import { noteDrag, patientLook } from '../lib/shareWait';
import { showModule } from '../stores/frame';
import { openFoldersAsProject } from '../stores/projects';

export function DropZone() {
  const { t } = useT();
  const [over, setOver] = useState(false);
  useEffect(() => {
    // A drag leaves the wait of an earlier drop or typed path: its answer opens nothing.
    const stops: Promise<() => void>[] = [
      listen(DRAG_EVENTS.enter, () => {
        setOver(true);
        noteDrag();
      }),
      listen(DRAG_EVENTS.leave, () => setOver(false)),
      listen<{ paths?: string[] }>(DRAG_EVENTS.drop, async (p) => {
        setOver(false);
        noteDrag();
        const paths = p?.paths ?? [];
        try {
          // On a share that is slow to answer the foot of the window says so until it answers,
          // and the drop then opens, unless the user stopped waiting or went on meanwhile.
          const dirs = await patientLook<string[]>('dropped_folders', { paths }, paths);
          if (await openFoldersAsProject(dirs)) showModule('culling');
        } catch {
          // Stopped waiting, went on, or a drop that cannot be read: nothing opens.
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
