// Every scene of the photos shown as a card, in place of the photos, for picking one.
import { useMemo } from 'react';
import { fileUrl } from '../../../bridge/bridge';
import { useT } from '../../../i18n/i18n';
import { galleryScenes, type FilterInput, type Filters } from './filters';
import type { SceneTexts } from './sceneTexts';

export interface SceneGalleryProps {
  input: FilterInput;
  filters: Filters;
  scene: SceneTexts;
  onPick: (scene: number) => void;
  onClose: () => void;
}

export function SceneGallery({ input, filters, scene, onPick, onClose }: SceneGalleryProps) {
  const { t } = useT();
  const scenes = useMemo(() => galleryScenes(input, filters), [input, filters]);
  return (
    <div className="scene-gallery" data-testid="scene-gallery">
      <header className="sg-head">
        <h2>
          {t('cull.scenes')} <span className="num muted">{scenes.length}</span>
        </h2>
        {scene.progress ? (
          <span className="muted" data-testid="sg-describing">
            {t('cull.describing', { ...scene.progress })}
          </span>
        ) : (
          <>
            {scene.canDescribe && <button onClick={scene.describe}>{t('cull.describe')}</button>}
            {scene.cannotDescribe && (
              <span className="sg-unavailable muted" data-testid="sg-no-describe">
                <span>{t('cull.describeUnavailable')}</span>
                <span className="sg-why">{t(`models.why.${scene.cannotDescribe}`)}</span>
              </span>
            )}
          </>
        )}
        <span className="bar-gap" />
        <button onClick={onClose}>{t('cull.backToPhotos')}</button>
      </header>
      <div className="sg-grid">
        {scenes.map((g) => {
          const [cover, ...rest] = g.photos;
          const complete = g.handled === g.photos.length;
          const text = scene.texts.get(g.id) ?? (typeof cover?.kind === 'string' && cover.kind ? t(`kind.${cover.kind}`) : '');
          return (
            <button key={g.id} className={`sg-card${complete ? ' complete' : ''}`} data-testid="sg-card" onClick={() => onPick(g.id)}>
              <div className="sg-cover">{cover?.thumb && <img src={fileUrl(cover.thumb)} alt="" draggable={false} />}</div>
              <div className="sg-text">{text}</div>
              <div className="sg-count">{t('cull.sceneHandled', { count: g.photos.length, handled: g.handled })}</div>
              <div className="sg-strip">
                {rest.slice(0, 4).map((p) => (
                  <div key={p.path}>{p.thumb && <img src={fileUrl(p.thumb)} alt="" draggable={false} />}</div>
                ))}
              </div>
            </button>
          );
        })}
      </div>
    </div>
  );
}
