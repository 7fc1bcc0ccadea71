// The cull module's start: until the projects home exists, the first-run screen.
import { useT } from '../../i18n/i18n';
import { pickFolder } from '../../stores/picker';
import { openFoldersAsProject } from '../../stores/projects';

export function CullingPage() {
  const { t, list } = useT();
  return (
    <div className="empty-state" data-testid="culling">
      <div>
        <h1>{t('cull.landing')}</h1>
        <p>{t('cull.emptyBody')}</p>
        <ol>
          {list('cull.steps').map((s) => (
            <li key={s}>{s}</li>
          ))}
        </ol>
        <div>
          <button
            className="primary"
            onClick={async () => {
              const dir = await pickFolder();
              if (dir) await openFoldersAsProject([dir]);
            }}
          >
            {t('cull.newProjectBtn')}
          </button>
        </div>
      </div>
    </div>
  );
}
