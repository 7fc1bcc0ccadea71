// The open project's photos: the folder probe, then a quiet load from the cache or, on the
// user's word, the full analysis with its photos arriving one by one. Answers that arrive
// after the project changed are dropped by the generation counter.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../../bridge/bridge';
import { errorText } from '../../lib/errors';
import type { Project } from '../../stores/projects';
import { getSettings } from '../../stores/settings';
import type { StageEntry } from './wall/PhotoTile';
import type { Photo } from './wall/photo';

export type Phase = 'idle' | 'probing' | 'ready' | 'loading' | 'scanning' | 'done';

export interface ProbeFile {
  path: string;
  width: number;
  height: number;
  cached: boolean;
}

interface ProbeAnswer {
  files: ProbeFile[];
  bytes: number;
  uncached: number;
}

export interface ProjectScan {
  phase: Phase;
  files: ProbeFile[];
  bytes: number;
  photos: Photo[];
  // Filled during a full analysis; replaced (never mutated) so views can memoise on them.
  arrived: ReadonlyMap<string, Photo>;
  stages: ReadonlyMap<string, StageEntry>;
  error: string | null;
  start: () => void;
}

const tier = () => getSettings().tier ?? 'fast';

function scanArgs(project: Project, quiet: boolean) {
  const s = getSettings();
  return {
    key: project.id,
    dirs: project.folders,
    compute: 'auto',
    quality: tier(),
    ...(project.style ? { style: project.style } : {}),
    learn: s.learn && project.learn !== false,
    quiet,
    force: false,
    eyeMethod: s.eyeMethod === 'mediapipe' ? 'mediapipe' : 'vision',
    live: quiet
      ? null
      : { keep_ratio: project.keepCap ?? 1, pick_mode: project.pickMode ?? 'diverse', one_per_group: project.onePerGroup ?? false, overrides: project.overrides ?? {} },
  };
}

export function useProjectScan(project: Project): ProjectScan {
  const [phase, setPhase] = useState<Phase>('probing');
  const [probe, setProbe] = useState<ProbeAnswer>({ files: [], bytes: 0, uncached: 0 });
  const [photos, setPhotos] = useState<Photo[]>([]);
  const [arrived, setArrived] = useState<ReadonlyMap<string, Photo>>(new Map());
  const [stages, setStages] = useState<ReadonlyMap<string, StageEntry>>(new Map());
  const [error, setError] = useState<string | null>(null);
  const generation = useRef(0);
  const live = useRef({ arrived: new Map<string, Photo>(), stages: new Map<string, StageEntry>(), frame: 0 });
  const current = useRef(project);
  current.current = project;
  const folderKey = project.folders.join('\n');

  const analyse = useCallback(async (quiet: boolean, gen: number) => {
    const p = current.current;
    const l = live.current;
    const stops: Promise<() => void>[] = [];
    if (quiet) setPhase('loading');
    else {
      l.arrived = new Map();
      l.stages = new Map();
      setArrived(l.arrived);
      setStages(l.stages);
      setPhase('scanning');
      // Events come in bursts; the views see them once per frame.
      const redraw = () => {
        if (l.frame) return;
        l.frame = requestAnimationFrame(() => {
          l.frame = 0;
          setArrived(new Map(l.arrived));
          setStages(new Map(l.stages));
        });
      };
      const take = (ph: Photo) => {
        if (!ph || typeof ph.path !== 'string') return;
        l.arrived.set(ph.path, ph);
        l.stages.delete(ph.path);
      };
      stops.push(
        listen<Photo>('scan-photo', (ph) => (take(ph), redraw())),
        listen<Photo[]>('scan-photos', (list) => (Array.isArray(list) && list.forEach(take), redraw())),
        listen<{ path: string; stage: string; pct: number; thumb?: string }>('scan-stage', (e) => {
          const before = l.stages.get(e.path);
          l.stages.set(e.path, { stage: e.stage, pct: e.pct, thumb: e.thumb ?? before?.thumb });
          redraw();
        }),
      );
    }
    try {
      const answer = await invoke<Photo[]>('scan_project', scanArgs(p, quiet));
      if (gen !== generation.current) return;
      // A full analysis answers only what changed since a photo's event: merge over it.
      const result = quiet ? answer : answer.map((ph) => ({ ...l.arrived.get(ph.path), ...ph }) as Photo);
      setPhotos(result);
      setPhase('done');
    } catch (e) {
      if (gen !== generation.current) return;
      const text = errorText(e);
      if (text !== 'cancelled') setError(text);
      setPhase(quiet ? 'idle' : 'ready');
    } finally {
      for (const s of stops) void s.then((stop) => stop());
    }
  }, []);

  useEffect(() => {
    const gen = ++generation.current;
    setError(null);
    setPhotos([]);
    if (current.current.folders.length === 0) {
      setPhase('idle');
      return;
    }
    setPhase('probing');
    void (async () => {
      try {
        const answer = await invoke<ProbeAnswer>('probe_folder', { dirs: current.current.folders, compute: 'auto', quality: tier() });
        if (gen !== generation.current) return;
        setProbe(answer);
        if (answer.files.length === 0) {
          setError('cull.emptyFolder');
          setPhase('idle');
        } else if (answer.uncached > 0) setPhase('ready');
        else await analyse(true, gen);
      } catch (e) {
        if (gen !== generation.current) return;
        setError(errorText(e));
        setPhase('idle');
      }
    })();
    const l = live.current;
    return () => {
      if (l.frame) cancelAnimationFrame(l.frame);
      l.frame = 0;
    };
  }, [project.id, folderKey, analyse]);

  const start = useCallback(() => void analyse(false, generation.current), [analyse]);
  return { phase, files: probe.files, bytes: probe.bytes, photos, arrived, stages, error, start };
}
