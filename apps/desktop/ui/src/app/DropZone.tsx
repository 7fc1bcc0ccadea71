// Folders dropped on the window start a project.
import { useEffect, useRef, useState } from 'react';
import { DRAG_EVENTS, listen } from '../bridge/bridge';
import { useT } from '../i18n/i18n';
import { patientLook, type ShareWait } from '../lib/shareWait';
import { showModule } from '../stores/frame';
import { openFoldersAsProject } from '../stores/projects';

export function DropZone() {
  const { t } = useT();
  const [over, setOver] = useState(false);
  // Drops so far: a drop whose look answers after a later drag has begun opens nothing.
  const drops = useRef(0);
  // The wait of the last drop on a slow share, stopped by the next drag.
  const waiting = useRef<ShareWait | null>(null);
  useEffect(() => {
    const moveOn = () => {
      drops.current += 1;
      waiting.current?.cancel();
    };
    const stops: Promise<() => void>[] = [
      listen(DRAG_EVENTS.enter, () => {
        setOver(true);
        moveOn();
      }),
      listen(DRAG_EVENTS.leave, () => setOver(false)),
      listen<{ paths?: string[] }>(DRAG_EVENTS.drop, async (p) => {
        setOver(false);
        moveOn();
        const drop = drops.current;
        const paths = p?.paths ?? [];
        try {
          // On a share that is slow to answer the foot of the window says so until it answers,
          // and the drop then opens, unless the user stopped waiting or dragged again.
          const dirs = await patientLook<string[]>('dropped_folders', { paths }, paths, (w) => (waiting.current = w));
          if (drop !== drops.current) return;
          if (await openFoldersAsProject(dirs)) showModule('culling');
        } catch {
          // Stopped waiting, or a drop that cannot be read: nothing opens.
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
