// "Create manually…": a picked folder, a name and, when there is a choice, the style.
import { useState } from 'react';
import { Modal } from '../../components/Modal';
import { useT } from '../../i18n/i18n';
import { pickFolder } from '../../stores/picker';
import { createProject, lastPart, updateProject } from '../../stores/projects';
import { useStore } from '../../stores/store';
import { stylesStore } from '../../stores/styles';

export function NewProjectDialog({ folder, onClose }: { folder: string; onClose: () => void }) {
  const { t } = useT();
  const styles = useStore(stylesStore);
  const [dir, setDir] = useState(folder);
  const [name, setName] = useState(lastPart(folder));
  const [style, setStyle] = useState('');
  const create = () => {
    const p = createProject(name.trim() || lastPart(dir), [dir]);
    if (style) updateProject(p.id, { style });
    onClose();
  };
  return (
    <Modal
      title={t('home.new')}
      onClose={onClose}
      testId="new-project"
      footer={
        <>
          <button onClick={onClose}>{t('organize.cancel')}</button>
          <button className="primary" onClick={create}>
            {t('styles.create')}
          </button>
        </>
      }
    >
      <label className="field">
        <span>{t('home.namePlaceholder')}</span>
        <input
          value={name}
          autoFocus
          placeholder={lastPart(dir)}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && create()}
        />
      </label>
      <div className="field">
        <span>{lastPart(dir)}</span>
        <span className="muted detail">{dir}</span>
        <button
          onClick={async () => {
            const next = await pickFolder();
            if (next) setDir(next);
          }}
        >
          {t('styles.chooseFolder')}
        </button>
      </div>
      {styles.length > 1 && (
        <label className="field">
          <span>{t('styles.project')}</span>
          <select value={style} onChange={(e) => setStyle(e.target.value)}>
            <option value="">{t('styles.followDefault')}</option>
            {styles.map((s) => (
              <option key={s.id} value={s.id}>
                {s.name.trim() || t('styles.defaultName')}
              </option>
            ))}
          </select>
        </label>
      )}
    </Modal>
  );
}
