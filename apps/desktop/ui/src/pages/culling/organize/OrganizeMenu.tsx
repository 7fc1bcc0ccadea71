// The toolbar's organize menu of a finished project: export the kept photos to a folder or a
// NAS, write the marks into the files, move the rejects to the Trash; each with its dialog.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useT } from '../../../i18n/i18n';
import { enabledNas, nasStore } from '../../../stores/nas';
import { openPicker, pickSystemFolder } from '../../../stores/picker';
import type { Project } from '../../../stores/projects';
import { useStore } from '../../../stores/store';
import { ExportDialog, MarksDialog, TrashDialog } from './OrganizeDialogs';
import { onNas, organizeSets, type Decisions, type OrgPhoto } from './organize';
import '../../../styles/organize.css';

export interface OrganizeMenuProps<P extends OrgPhoto> {
  project: Project;
  photos: readonly P[];
  decisions: Decisions;
  stars: Readonly<Record<string, number>>;
  nasOffline: boolean;
  onAfter: () => void;
  // Photos moved to the Trash and not put back by the time the dialog closed, and the
  // recycle folders of shares used.
  onTrashed?: (count: number, bins: readonly string[]) => void;
}

type Open = { kind: 'export'; dest: string } | { kind: 'marks' } | { kind: 'trash'; scope: 'manual' | 'all' } | null;

interface Item {
  id: string;
  title: string;
  desc: string;
  disabled: boolean;
  run: () => void;
}

export function OrganizeMenu<P extends OrgPhoto>({ project, photos, decisions, stars, nasOffline, onAfter, onTrashed }: OrganizeMenuProps<P>) {
  const { t } = useT();
  const nas = enabledNas(useStore(nasStore));
  const [menu, setMenu] = useState(false);
  const [open, setOpen] = useState<Open>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const sets = useMemo(() => organizeSets(photos, decisions), [photos, decisions]);

  useEffect(() => {
    if (!menu) return;
    const onDown = (e: PointerEvent) => {
      if (!wrap.current?.contains(e.target as Node)) setMenu(false);
    };
    document.addEventListener('pointerdown', onDown);
    return () => document.removeEventListener('pointerdown', onDown);
  }, [menu]);

  const show = (next: Open) => {
    setMenu(false);
    setOpen(next);
  };
  const kept = sets.kept.length;
  const item = (id: string, n: number, blocked: boolean, desc: string, run: () => void): Item => ({
    id,
    title: t(`organize.${id}Item`),
    desc: n === 0 ? t('organize.none') : blocked ? t('organize.nasOffline') : desc,
    disabled: n === 0 || blocked,
    run,
  });
  const items: Item[] = [
    item('export', kept, false, t('organize.exportDesc', { count: kept }), () => {
      setMenu(false);
      void pickSystemFolder(t('organize.exportPick'), 'target').then((dest) => dest && show({ kind: 'export', dest }));
    }),
  ];
  if (nas.length > 0) {
    items.push(
      item('exportNas', kept, nasOffline, t('organize.exportNasDesc', { count: kept }), () => {
        setMenu(false);
        const opts = { nasOnly: true, title: t('organize.exportNasPick'), choose: t('organize.exportHere'), hint: t('picker.rootHintExport') };
        void openPicker(nas.length === 1 ? nas[0]!.id : null, opts).then((dest) => dest && show({ kind: 'export', dest }));
      }),
    );
  }
  items.push(
    item('marks', sets.decided.length, nasOffline && sets.decided.some((p) => onNas(p.path)), t('organize.marksDesc', { count: sets.decided.length }), () => show({ kind: 'marks' })),
    item('trash', sets.rejected.length, nasOffline && sets.rejected.some((p) => onNas(p.path)), t('organize.trashDesc', { count: sets.rejected.length }), () =>
      show({ kind: 'trash', scope: sets.userRejected.length > 0 ? 'manual' : 'all' }),
    ),
  );

  const closeDialog = (finished: boolean) => {
    setOpen(null);
    if (finished) onAfter();
  };

  return (
    <div className="organize" ref={wrap}>
      <button className={menu ? 'organize-button on' : 'organize-button'} aria-haspopup="menu" aria-expanded={menu} onClick={() => setMenu((m) => !m)} data-testid="organize-button">
        {t('organize.button')}
      </button>
      {menu && (
        <div className="organize-menu" role="menu" data-testid="organize-menu">
          {items.map((i) => (
            <button key={i.id} role="menuitem" className="organize-item" disabled={i.disabled} onClick={i.run} data-testid={`organize-${i.id}`}>
              <span className="organize-title">{i.title}</span>
              <span className="organize-desc">{i.desc}</span>
            </button>
          ))}
        </div>
      )}
      {open?.kind === 'export' && <ExportDialog dest={open.dest} kept={sets.kept} withCompanions={sets.withCompanions.length} onClose={closeDialog} />}
      {open?.kind === 'trash' && <TrashDialog project={project} rejected={sets.rejected} userRejected={sets.userRejected} scope={open.scope} onClose={closeDialog} onTrashed={onTrashed} />}
      {open?.kind === 'marks' && <MarksDialog decided={sets.decided} decisions={decisions} stars={stars} onClose={closeDialog} />}
    </div>
  );
}
