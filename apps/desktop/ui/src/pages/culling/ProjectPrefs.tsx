// A project's own preferences: the keep limit, one per group, the pick mode, the sort and,
// when there is a choice, the style that judges it.
import { useEffect, useRef, useState } from 'react';
import { Segmented } from '../../components/Segmented';
import { SettingRow } from '../../components/SettingRow';
import { useT } from '../../i18n/i18n';
import { updateProject, type Project } from '../../stores/projects';
import { useStore } from '../../stores/store';
import { displayName, stylesStore } from '../../stores/styles';

const SORTS = ['group', 'order', 'time', 'score'] as const;

function Switch({ label, checked, onChange }: { label: string; checked: boolean; onChange: (on: boolean) => void }) {
  // Drawn as the settings' switch: the rows' texts speak of a switch.
  return <input type="checkbox" role="switch" className="switch" aria-label={label} checked={checked} onChange={(e) => onChange(e.target.checked)} />;
}

function Row({ title, desc, children }: { title: string; desc?: string; children: React.ReactNode }) {
  return (
    <SettingRow title={title} desc={desc}>
      <div>{children}</div>
    </SettingRow>
  );
}

function KeepCap({ project }: { project: Project }) {
  const { t } = useT();
  const [value, setValue] = useState(project.keepCap ?? 0.5);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => setValue(project.keepCap ?? 0.5), [project.keepCap]);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const capped = project.keepCap !== undefined;
  const pct = Math.round(value * 100);
  return (
    <Row title={t('pset.keepShare')} desc={capped ? t('pset.keepShareDesc', { pct }) : t('pset.keepShareDescAuto')}>
      <Switch
        label={t('pset.keepShare')}
        checked={capped}
        onChange={(on) => {
          if (timer.current) clearTimeout(timer.current);
          // An absent cap is written as no key at all: the document drops undefined values.
          updateProject(project.id, { keepCap: on ? 0.5 : undefined });
        }}
      />
      {capped && (
        <span className="slider">
          <input
            type="range"
            aria-label={t('pset.keepShareLimit')}
            min={0.05}
            max={0.95}
            step={0.05}
            value={value}
            onChange={(e) => {
              const v = Math.round(Number(e.target.value) * 20) / 20;
              setValue(v);
              if (timer.current) clearTimeout(timer.current);
              timer.current = setTimeout(() => updateProject(project.id, { keepCap: v }), 180);
            }}
          />
          <span>{`${pct}%`}</span>
        </span>
      )}
    </Row>
  );
}

export function ProjectPrefs({ project }: { project: Project }) {
  const { t } = useT();
  const styles = useStore(stylesStore);
  const mode = project.pickMode ?? 'diverse';
  return (
    <div className="prefs" data-testid="project-prefs">
      <KeepCap project={project} />
      <Row title={t('pset.onePerGroup')} desc={t('pset.onePerGroupDesc')}>
        <Switch label={t('pset.onePerGroup')} checked={project.onePerGroup ?? false} onChange={(on) => updateProject(project.id, { onePerGroup: on })} />
      </Row>
      <Row title={t('cull.pickMode')} desc={t(mode === 'best' ? 'cull.pickModeBestDesc' : 'cull.pickModeDiverseDesc')}>
        <Segmented
          label={t('cull.pickMode')}
          value={mode}
          onChange={(v) => updateProject(project.id, { pickMode: v })}
          choices={[
            { value: 'diverse', label: t('cull.pickModeDiverse') },
            { value: 'best', label: t('cull.pickModeBest') },
          ]}
        />
      </Row>
      <Row title={t('pset.sort')}>
        <select aria-label={t('pset.sort')} value={project.sort ?? 'group'} onChange={(e) => updateProject(project.id, { sort: e.target.value as Project['sort'] })}>
          {SORTS.map((s) => (
            <option key={s} value={s}>
              {t(`cull.sort.${s}`)}
            </option>
          ))}
        </select>
      </Row>
      {styles.length > 1 && (
        <Row title={t('styles.project')} desc={t('styles.projectDesc')}>
          <select aria-label={t('styles.project')} value={project.style ?? ''} onChange={(e) => updateProject(project.id, { style: e.target.value || undefined })}>
            <option value="">{t('styles.followDefault')}</option>
            {styles.map((s) => (
              <option key={s.id} value={s.id}>
                {displayName(s, t('styles.defaultName'))}
              </option>
            ))}
          </select>
        </Row>
      )}
    </div>
  );
}
