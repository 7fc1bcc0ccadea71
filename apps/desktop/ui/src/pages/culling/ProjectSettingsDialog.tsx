// The project's settings at any time but during an analysis: name, folders, preferences, a
// full re-analysis, and moving the project to the recycle bin (a second press confirms).
import { Modal } from '../../components/Modal';
import { SettingRow } from '../../components/SettingRow';
import { useArmed } from '../../components/useArmed';
import { useT } from '../../i18n/i18n';
import { trashProject, type Project } from '../../stores/projects';
import { ProjectPrefs } from './ProjectPrefs';
import { FolderList, NameField } from './ReadyStage';

export interface SettingsDialogProps {
  project: Project;
  onClose: () => void;
  onAddFolder: () => void;
  onRemoveFolder: (dir: string) => void;
  onRescan: () => void;
}

export function ProjectSettingsDialog({ project, onClose, onAddFolder, onRemoveFolder, onRescan }: SettingsDialogProps) {
  const { t } = useT();
  const [armed, press] = useArmed();
  return (
    <Modal title={t('pset.title')} onClose={onClose} wide testId="project-settings" footer={<button className="primary" onClick={onClose}>{t('organize.done')}</button>}>
      <section className="field">
        <span>{t('pset.name')}</span>
        <NameField project={project} />
      </section>
      <section className="field">
        <span>{t('pset.folders')}</span>
        <FolderList project={project} always onRemove={onRemoveFolder} />
        <button onClick={onAddFolder}>{t('cull.addFolder')}</button>
        <span className="muted">{t('cull.folderHint')}</span>
      </section>
      <section className="field">
        <span>{t('pset.prefs')}</span>
        <ProjectPrefs project={project} />
      </section>
      <SettingRow title={t('pset.rescan')} desc={t('pset.rescanDesc')}>
        <button
          onClick={() => {
            onClose();
            onRescan();
          }}
        >
          {t('pset.rescanBtn')}
        </button>
      </SettingRow>
      <SettingRow title={t('pset.danger')} desc={t('pset.dangerDesc')}>
        <button
          className="danger"
          onClick={() =>
            press(() => {
              onClose();
              trashProject(project.id);
            })
          }
        >
          {t(armed ? 'pset.confirmBin' : 'bin.toBin')}
        </button>
      </SettingRow>
    </Modal>
  );
}
