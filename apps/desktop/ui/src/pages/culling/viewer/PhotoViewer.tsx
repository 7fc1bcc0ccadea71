// The selected photo over the whole content area: zoom and pan with a navigator, sharp detail
// crops at high zoom, the motion clip of a live photo, the native HDR overlay where the page
// cannot draw the photo well, the bar with marks and stars, and a filmstrip.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type PointerEvent as ReactPointerEvent } from 'react';
import { fileUrl, invoke, listen } from '../../../bridge/bridge';
import { openDialogs } from '../../../components/Modal';
import { useT } from '../../../i18n/i18n';
import { readFlag, writeKey } from '../../../stores/storage';
import type { Mark } from '../../../stores/projects';
import { ShotInfo } from '../inspector/ShotInfo';
import { actionOfKey, labels, MOD } from '../keys/keymap';
import type { Photo } from '../wall/photo';
import { OverlaySession, rectBox } from './overlay';
import { dropPreview, loadedPreview, prefetchOrder, prefetchPreviews, usePreview } from './previewCache';
import { formatTags } from './tags';
import {
  AT_REST,
  centreOn,
  clampView,
  detailPossible,
  frameSize,
  isHuge,
  navigatorBox,
  navigatorSize,
  overlayCandidate,
  planDetail,
  visibleArea,
  WHEEL_RATE,
  ZOOM_STEP,
  zoomAbout,
  zoomText,
  type DetailAsked,
  type Rect,
  type View,
} from './viewMath';
import '../../../styles/viewer.css';

export interface ViewerDecision {
  state: Mark;
  manual?: boolean;
}

export type ViewerKeyAction = Mark | 'motion' | null;

export interface PhotoViewerProps {
  photo: Photo;
  decision: ViewerDecision | undefined;
  index: number;
  count: number;
  nav: readonly Photo[];
  decisions: ReadonlyMap<string, ViewerDecision>;
  stars: number | undefined;
  // The tile's rectangle when the viewer was opened from one.
  from: DOMRect | null;
  active: boolean;
  // The close has begun (the viewer takes no key from then on); it has ended.
  onClosing?: () => void;
  onClose: () => void;
  onStep: (dir: 1 | -1) => void;
  onDecide: (state: Mark) => void;
  onRate: (n: number | null) => void;
  onRotate: (dir: 1 | -1) => void;
  onJump: (path: string) => void;
  // The key map: which marking action (or the motion key) a key event means; the settings'
  // key map when not given.
  keyAction?: (e: KeyboardEvent) => ViewerKeyAction;
  keyLabels?: { keep: string; review: string; reject: string; motion: string };
  info?: ReactNode;
}

const COMMIT_MS = 70;
// The smooth transition itself (0.28 s) is in the style sheet; its class stays a little longer.
const GLIDE_CLASS_MS = 320;
const DETAIL_WAIT_MS = 90;
const AUTOPLAY_MS = 600;
const FOLLOW_OPENING_MS = 900;
const CLOSE_MAX_MS = 650;
const PREFETCH_MS = 120;
const CELL = 62;
const STRIP_REACH = 40;
// The view spring (stiffness 230, damping 30) as a curve and a duration.
const SPRING = { duration: 420, easing: 'cubic-bezier(0.2, 0.9, 0.25, 1)' };

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const inTextField = (el: Element | null) => !!el && (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || (el as HTMLElement).isContentEditable);

interface Crop {
  address: string;
  x: number;
  y: number;
  w: number;
  h: number;
}

function Filmstrip({ nav, index, decisions, onJump, label }: { nav: readonly Photo[]; index: number; decisions: ReadonlyMap<string, ViewerDecision>; onJump: (p: string) => void; label: string }) {
  const strip = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = strip.current;
    if (!el) return;
    el.scrollTo?.({ left: index * CELL + 28 - el.clientWidth / 2, behavior: 'smooth' });
  }, [index]);
  const from = Math.max(0, index - STRIP_REACH);
  const to = Math.min(nav.length, index + STRIP_REACH + 1);
  return (
    <div className="viewer-strip" ref={strip} aria-label={label} data-testid="viewer-strip">
      <div className="viewer-strip-track" style={{ width: nav.length * CELL }}>
        {nav.slice(from, to).map((p, k) => {
          const i = from + k;
          const state = decisions.get(p.path)?.state;
          return (
            <button
              key={p.path}
              className={['viewer-cell', i === index && 'current', state && `state-${state}`].filter(Boolean).join(' ')}
              style={{ left: i * CELL }}
              title={p.name}
              data-testid="viewer-cell"
              onClick={() => onJump(p.path)}
            >
              {p.thumb && <img src={fileUrl(p.thumb)} alt="" draggable={false} />}
              {state === 'keep' && <span className="viewer-cell-keep">★</span>}
            </button>
          );
        })}
      </div>
    </div>
  );
}

export function PhotoViewer(props: PhotoViewerProps) {
  const { photo, decision, index, count, nav, decisions, stars, from, active } = props;
  const keyLabels = props.keyLabels ?? labels();
  const { t } = useT();
  const root = useRef<HTMLDivElement>(null);
  const stage = useRef<HTMLDivElement>(null);
  const frame = useRef<HTMLDivElement>(null);
  const zoom = useRef<HTMLDivElement>(null);
  const zoomLabel = useRef<HTMLSpanElement>(null);
  const navBox = useRef<HTMLDivElement>(null);
  const navEl = useRef<HTMLDivElement>(null);
  const [room, setRoom] = useState({ width: 0, height: 0 });
  const [committed, setCommitted] = useState<View>(AT_REST);
  const [overlayShown, setOverlayShown] = useState(false);
  const [crop, setCrop] = useState<Crop | null>(null);
  const [clip, setClip] = useState<string | null>(null);
  const [muted, setMuted] = useState(true);
  const [plays, setPlays] = useState(0);
  const [liveOn, setLiveOn] = useState(() => readFlag('zl.live'));
  const [liveMenu, setLiveMenu] = useState(false);
  const [help, setHelp] = useState(false);
  const [infoOpen, setInfoOpen] = useState(false);
  const [closing, setClosing] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [glide, setGlide] = useState(false);

  const view = useRef<View>(AT_REST);
  const frameDims = useRef({ width: 1, height: 1 });
  const raf = useRef(0);
  const commitTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const glideTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const gliding = useRef(false);
  const liveMenuRef = useRef(false);
  liveMenuRef.current = liveMenu;
  const photoRef = useRef(photo);
  photoRef.current = photo;
  const propsRef = useRef(props);
  propsRef.current = props;

  const ratio = photo.width > 0 && photo.height > 0 ? photo.width / photo.height : 1.5;
  const size = frameSize(room.width, room.height, ratio);
  frameDims.current = size;
  const navSize = navigatorSize(photo.width, photo.height);
  const playing = clip !== null;

  const measure = useCallback((): Rect | null => {
    const r = frame.current?.getBoundingClientRect();
    return r && r.width > 0 ? { left: r.left, top: r.top, width: r.width, height: r.height } : null;
  }, []);
  // The frame where the layout puts it, without the opening or sliding animation's transform:
  // the stage centres it.
  const placedFrame = useCallback((): Rect | null => {
    const s = stage.current?.getBoundingClientRect();
    if (!s || s.width === 0) return null;
    const { width, height } = frameDims.current;
    return { left: s.left + (s.width - width) / 2, top: s.top + (s.height - height) / 2, width, height };
  }, []);
  const clipRect = useCallback((frameRect: Rect | null = measure()): Rect | null => {
    const s = stage.current?.getBoundingClientRect();
    if (!frameRect || !s) return null;
    return visibleArea(frameRect, { left: s.left, top: s.top, width: s.width, height: s.height }, liveMenuRef.current);
  }, [measure]);

  const session = useMemo(
    () =>
      new OverlaySession(
        { invoke, listen },
        {
          measure: () => measure(),
          view: () => {
            const f = measure() ?? { left: 0, top: 0, width: 0, height: 0 };
            const c = clipRect(f) ?? f;
            const n = navigatorSize(photoRef.current.width, photoRef.current.height);
            return { box: rectBox(f), clip: rectBox(c), ...view.current, nav: n, glide: gliding.current };
          },
          shown: (on) => setOverlayShown(on),
          adopt: (v) => adoptRef.current(v),
          press: () => setLiveMenu(false),
        },
      ),
    [measure, clipRect],
  );

  // Writes the view into the zoom layer and the navigator on the next frame only.
  const paint = useCallback(() => {
    if (raf.current) return;
    raf.current = requestAnimationFrame(() => {
      raf.current = 0;
      const v = view.current;
      if (zoom.current) zoom.current.style.transform = `translate(${v.x}px, ${v.y}px) scale(${v.scale})`;
      if (zoomLabel.current) zoomLabel.current.textContent = zoomText(v.scale);
      const { width, height } = frameDims.current;
      if (navEl.current) navEl.current.style.display = v.scale > 1.02 ? '' : 'none';
      if (navBox.current) {
        const b = navigatorBox(v, width, height);
        Object.assign(navBox.current.style, { left: `${b.x0 * 100}%`, top: `${b.y0 * 100}%`, width: `${(b.x1 - b.x0) * 100}%`, height: `${(b.y1 - b.y0) * 100}%` });
      }
      session.move();
    });
  }, [session]);

  const commitLater = useCallback(() => {
    clearTimeout(commitTimer.current);
    commitTimer.current = setTimeout(() => setCommitted(view.current), COMMIT_MS);
  }, []);

  const setView = useCallback(
    (next: View, smooth = false) => {
      const { width, height } = frameDims.current;
      view.current = clampView(next, width, height);
      session.bump();
      if (smooth) {
        gliding.current = true;
        setGlide(true);
        clearTimeout(glideTimer.current);
        glideTimer.current = setTimeout(() => {
          gliding.current = false;
          setGlide(false);
        }, GLIDE_CLASS_MS);
      }
      paint();
      commitLater();
    },
    [session, paint, commitLater],
  );

  const adoptRef = useRef((v: View) => {
    view.current = v;
    paint();
    commitLater();
  });
  adoptRef.current = (v: View) => {
    const { width, height } = frameDims.current;
    view.current = clampView(v, width, height);
    paint();
    commitLater();
  };

  const zoomBy = useCallback((k: number, point: { x: number; y: number } | null, smooth: boolean) => {
    const { width, height } = frameDims.current;
    setView(zoomAbout(view.current, view.current.scale * k, point, width, height), smooth);
  }, [setView]);

  // The pointer's place relative to the frame's centre.
  const pointOf = (e: { clientX: number; clientY: number }) => {
    const r = frame.current?.getBoundingClientRect();
    return r ? { x: e.clientX - (r.left + r.width / 2), y: e.clientY - (r.top + r.height / 2) } : null;
  };

  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    const read = () => setRoom({ width: el.clientWidth, height: el.clientHeight });
    read();
    const ro = new ResizeObserver(() => {
      read();
      session.move();
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [session]);

  // The wheel listener is not passive: the page must not scroll under the viewer.
  useEffect(() => {
    const el = stage.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      zoomBy(Math.exp(-e.deltaY * WHEEL_RATE), pointOf(e), false);
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [zoomBy]);

  // A new photo starts at rest, with no crop, no clip and no overlay.
  const shownPath = useRef<string | null>(null);
  const lastIndex = useRef(index);
  const detailReq = useRef(0);
  const asked = useRef<DetailAsked | null>(null);
  useLayoutEffect(() => {
    const first = shownPath.current === null;
    const dir = Math.sign(index - lastIndex.current);
    shownPath.current = photo.path;
    lastIndex.current = index;
    detailReq.current += 1;
    asked.current = null;
    setCrop(null);
    setClip(null);
    setLiveMenu(false);
    setView(AT_REST, !first);
    const el = frame.current;
    if (!el || typeof el.animate !== 'function') return;
    if (first && from) {
      const to = el.getBoundingClientRect();
      if (to.width > 0 && from.width > 0) {
        const dx = from.left + from.width / 2 - (to.left + to.width / 2);
        const dy = from.top + from.height / 2 - (to.top + to.height / 2);
        el.animate([{ transform: `translate(${dx}px, ${dy}px) scale(${from.width / to.width}, ${from.height / to.height})` }, { transform: 'none' }], SPRING);
      }
    } else if (!first && dir !== 0) {
      el.animate([{ transform: `translateX(${dir * 40}px)`, opacity: 0.4 }, { transform: 'none', opacity: 1 }], SPRING);
    }
    // Only the photo's identity restarts the view; the other inputs are read as they are.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [photo.path]);

  // The likely next photos' large previews, once the selection has settled.
  useEffect(() => {
    const timer = setTimeout(() => prefetchPreviews(prefetchOrder(propsRef.current.nav.map((p) => p.path), index)), PREFETCH_MS);
    return () => clearTimeout(timer);
  }, [photo.path, index]);

  // A rotation answered: the cached previews show the old orientation.
  const rotation = num(photo.rotation) ?? 0;
  const lastRotation = useRef({ path: photo.path, rotation });
  useEffect(() => {
    const was = lastRotation.current;
    lastRotation.current = { path: photo.path, rotation };
    if (was.path === photo.path && was.rotation !== rotation) {
      dropPreview(photo.path);
      detailReq.current += 1;
      asked.current = null;
      setCrop(null);
    }
  }, [photo.path, rotation]);

  // The native overlay for photos the page cannot draw well.
  const candidate = overlayCandidate(photo, playing, closing);
  useEffect(() => {
    if (!candidate) {
      session.stop();
      return;
    }
    void session.start(photo.path, !isHuge(photo));
    // While the opening animation runs the overlay follows every frame.
    let follow = 0;
    const until = performance.now() + FOLLOW_OPENING_MS + 350;
    const step = () => {
      session.move();
      if (performance.now() < until) follow = requestAnimationFrame(step);
    };
    follow = requestAnimationFrame(step);
    return () => {
      cancelAnimationFrame(follow);
      session.stop();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [photo.path, candidate, session]);
  useEffect(() => () => session.release(), [session]);
  useEffect(() => {
    session.move();
  }, [liveMenu, session]);

  // Detail crops after each settled view change.
  useEffect(() => {
    const p = photoRef.current;
    if (!detailPossible(p, overlayShown, playing)) {
      detailReq.current += 1;
      asked.current = null;
      setCrop(null);
      if (overlayShown) session.detailHide();
      return;
    }
    const timer = setTimeout(() => {
      const f = placedFrame();
      const c = clipRect(f);
      if (!f || !c) return;
      const plan = planDetail({ photo: p, overlay: overlayShown, frame: f, clip: c, view: committed, dpr: window.devicePixelRatio || 1, last: asked.current });
      if (plan.kind === 'remove') {
        detailReq.current += 1;
        asked.current = null;
        setCrop(null);
        if (overlayShown) session.detailHide();
        return;
      }
      if (plan.kind !== 'ask') return;
      const req = ++detailReq.current;
      asked.current = plan.asked;
      const failed = () => {
        if (req === detailReq.current) asked.current = null;
      };
      if (overlayShown) {
        session.detail(p.path, plan.region, plan.outW).catch(failed);
        return;
      }
      invoke<string>('photo_detail', { path: p.path, ...plan.region, outW: plan.outW }).then((address) => {
        if (req !== detailReq.current || photoRef.current.path !== p.path) return;
        setCrop({ address: fileUrl(address), ...plan.region });
      }, failed);
    }, DETAIL_WAIT_MS);
    return () => clearTimeout(timer);
  }, [committed, photo.path, rotation, overlayShown, playing, placedFrame, clipRect, session]);

  // Live photos.
  const playClip = useCallback(async (withSound: boolean) => {
    const path = photoRef.current.path;
    try {
      const answer = await invoke<string>('motion_clip', { path });
      if (photoRef.current.path !== path) return;
      setMuted(!withSound);
      setClip(fileUrl(answer));
      setPlays((n) => n + 1);
    } catch {
      /* the photo stays as it is */
    }
  }, []);
  const motion = photo.motion === true;
  useEffect(() => {
    if (!motion || !liveOn) return;
    const timer = setTimeout(() => void playClip(false), AUTOPLAY_MS);
    return () => clearTimeout(timer);
    // Autoplay once per photo opened, not again when the setting is turned on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [photo.path, motion]);
  const togglePlay = useCallback(() => {
    if (clip) setClip(null);
    else void playClip(true);
  }, [clip, playClip]);
  const replay = () => {
    setClip(null);
    void playClip(true);
  };
  const setLive = (on: boolean) => {
    writeKey('zl.live', on ? '1' : '0');
    setLiveOn(on);
    if (!on) setClip(null);
    setLiveMenu(false);
  };
  useEffect(() => {
    if (!liveMenu) return;
    const onDown = (e: PointerEvent) => {
      if (!(e.target as Element | null)?.closest?.('.live-wrap')) setLiveMenu(false);
    };
    document.addEventListener('pointerdown', onDown);
    return () => document.removeEventListener('pointerdown', onDown);
  }, [liveMenu]);

  // Closing shrinks back onto the photo's tile when there is one.
  const closingRef = useRef(false);
  const close = useCallback(() => {
    if (closingRef.current) return;
    closingRef.current = true;
    setClosing(true);
    propsRef.current.onClosing?.();
    const tile = document.getElementById(`t-${photoRef.current.path}`);
    const el = frame.current;
    const done = () => propsRef.current.onClose();
    if (!tile || !el || typeof el.animate !== 'function') return done();
    const to = tile.getBoundingClientRect();
    const at = el.getBoundingClientRect();
    const dx = to.left + to.width / 2 - (at.left + at.width / 2);
    const dy = to.top + to.height / 2 - (at.top + at.height / 2);
    const anim = el.animate([{ transform: 'none' }, { transform: `translate(${dx}px, ${dy}px) scale(${to.width / at.width}, ${to.height / at.height})` }], { duration: 320, easing: 'ease-in', fill: 'forwards' });
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      done();
    };
    anim.onfinish = end;
    setTimeout(end, CLOSE_MAX_MS);
  }, []);

  // Keys while open and the workspace is active.
  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      // A viewer on its way out leaves the keys to the workspace behind it.
      if (closingRef.current || openDialogs.get() > 0 || inTextField(document.activeElement)) return;
      const p = propsRef.current;
      const mod = e.metaKey || e.ctrlKey;
      const plain = !mod && !e.altKey;
      let handled = true;
      if (e.key === 'Escape') {
        if (help) setHelp(false);
        else if (infoOpen) setInfoOpen(false);
        else close();
      } else if (e.key === '?') setHelp((h) => !h);
      else if (plain && e.key.toLowerCase() === 'i') setInfoOpen((o) => !o);
      else if (e.key === ' ') close();
      else if (e.key === 'ArrowRight') {
        if (p.index < p.count - 1) p.onStep(1);
      } else if (e.key === 'ArrowLeft') {
        if (p.index > 0) p.onStep(-1);
      }
      else if (plain && (e.key === '+' || e.key === '=')) zoomBy(ZOOM_STEP, null, true);
      else if (plain && e.key === '-') zoomBy(1 / ZOOM_STEP, null, true);
      else if (plain && e.key === '0') setView(AT_REST, true);
      else if (mod && e.key === ']') p.onRotate(1);
      else if (mod && e.key === '[') p.onRotate(-1);
      else if (plain && /^[1-5]$/.test(e.key)) {
        const n = Number(e.key);
        p.onRate(p.stars === n ? null : n);
      } else {
        const action = (p.keyAction ?? actionOfKey)(e);
        if (action === 'motion') {
          if (photoRef.current.motion === true) togglePlay();
        } else if (action) p.onDecide(action);
        else handled = false;
      }
      if (handled) {
        e.preventDefault();
        e.stopImmediatePropagation();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [active, help, infoOpen, close, zoomBy, setView, togglePlay]);

  // Dragging pans while zoomed.
  const drag = useRef<{ x: number; y: number; v: View } | null>(null);
  const onPointerDown = (e: ReactPointerEvent) => {
    if (e.button !== 0 || view.current.scale <= 1) return;
    drag.current = { x: e.clientX, y: e.clientY, v: view.current };
    setDragging(true);
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (!d) return;
    setView({ scale: d.v.scale, x: d.v.x + e.clientX - d.x, y: d.v.y + e.clientY - d.y });
  };
  const endDrag = () => {
    drag.current = null;
    setDragging(false);
  };
  const navPress = (e: ReactPointerEvent) => {
    const r = navEl.current?.getBoundingClientRect();
    if (!r || r.width === 0) return;
    e.stopPropagation();
    const { width, height } = frameDims.current;
    setView(centreOn((e.clientX - r.left) / r.width, (e.clientY - r.top) / r.height, view.current, width, height));
  };

  const full = usePreview(photo.path, true, true);
  const prefetched = loadedPreview(photo.path, false) ?? null;
  const thumb = photo.thumb ? fileUrl(photo.thumb) : '';
  const tags = formatTags(photo).filter((g) => g.id !== 'motion');
  const cursor = dragging ? 'grabbing' : committed.scale > 1 ? 'grab' : 'zoom-in';
  const layers = overlayShown ? 'viewer-zoom native' : glide ? 'viewer-zoom glide' : 'viewer-zoom';
  const state = decision?.state;
  const metric = (key: string, v: unknown) => {
    const n = num(v);
    return n === null ? null : (
      <span key={key} className="viewer-metric">
        {t(`viewer.${key}`)} <b>{Math.round(n * 100)}</b>
      </span>
    );
  };

  return (
    <div className={closing ? 'viewer closing' : 'viewer'} ref={root} data-testid="viewer" data-path={photo.path} data-overlay={overlayShown ? 'on' : 'off'}>
      {thumb && <div className="viewer-ambient" style={{ backgroundImage: `url("${thumb}")` }} />}
      <header className="viewer-bar" data-drag-window>
        <button className="viewer-icon" title={`${t('viewer.close')} · Esc`} aria-label={t('viewer.close')} onClick={close} data-testid="viewer-close">
          ✕
        </button>
        <span className="viewer-name">{photo.name}</span>
        <span className="viewer-dim">{`${photo.width} × ${photo.height}`}</span>
        {tags.map((g) => (
          <span key={g.id} className="viewer-tag" title={t(`tag.${g.id}Tip`, undefined, '')}>
            {g.text ?? t(`tag.${g.id}`)}
          </span>
        ))}
        {motion && (
          <span className="live-wrap">
            <button className={['live-pill', playing && 'playing', !liveOn && 'off'].filter(Boolean).join(' ')} onClick={() => setLiveMenu((o) => !o)} data-testid="live-pill">
              {t('tag.motion')}
            </button>
            {liveMenu && (
              <div className="live-menu" role="menu" data-testid="live-menu">
                <button role="menuitem" onClick={() => {
                    setLiveMenu(false);
                    togglePlay();
                  }}>
                  {t(playing ? 'viewer.stopMotion' : 'viewer.playMotion')}
                </button>
                <button role="menuitem" onClick={() => {
                    setLiveMenu(false);
                    replay();
                  }}>
                  {t('viewer.replayMotion')}
                </button>
                <hr />
                <button role="menuitem" onClick={() => setLive(!liveOn)}>
                  {t(liveOn ? 'viewer.liveOff' : 'viewer.liveOn')}
                </button>
              </div>
            )}
          </span>
        )}
        <span className="viewer-pos" data-testid="viewer-pos">
          {`${index + 1} / ${count} · `}
          <span ref={zoomLabel} data-testid="viewer-zoom">
            {zoomText(view.current.scale)}
          </span>
        </span>
        <span className="bar-gap" />
        {(['keep', 'review', 'reject'] as const).map((s) => (
          <button key={s} className={state === s ? `viewer-state on state-${s}` : `viewer-state state-${s}`} title={`${t(`state.${s}`)} · ${keyLabels[s]}`} onClick={() => props.onDecide(s)} data-testid={`viewer-${s}`}>
            {t(`state.${s}`)}
          </button>
        ))}
        <span className="viewer-stars" aria-label={t('stars.label')}>
          {[1, 2, 3, 4, 5].map((n) => (
            <button key={n} className={stars !== undefined && n <= stars ? 'on' : ''} title={t('stars.set', { count: n })} onClick={() => props.onRate(stars === n ? null : n)}>
              ★
            </button>
          ))}
        </span>
        <button className="viewer-icon" title={`${t('viewer.rotate')} · ${MOD}+]`} aria-label={t('viewer.rotate')} onClick={() => props.onRotate(1)} data-testid="viewer-rotate">
          ⟳
        </button>
        <button className={infoOpen ? 'viewer-icon on' : 'viewer-icon'} title={`${t('viewer.info')} · I`} aria-label={t('viewer.info')} onClick={() => setInfoOpen((o) => !o)}>
          ⓘ
        </button>
        <button className={help ? 'viewer-icon on' : 'viewer-icon'} title={`${t('viewer.help')} · ?`} aria-label={t('viewer.help')} onClick={() => setHelp((h) => !h)}>
          ?
        </button>
      </header>
      {help && (
        <button className="viewer-hint" onClick={() => setHelp(false)} data-testid="viewer-hint">
          {t('viewer.hint', keyLabels)}
        </button>
      )}
      <div className="viewer-stage" ref={stage}>
        <button className="viewer-arrow prev" disabled={index <= 0} title={`${t('cmp.prev')} · ←`} aria-label={t('cmp.prev')} onClick={() => props.onStep(-1)}>
          ‹
        </button>
        <div
          className="viewer-frame"
          ref={frame}
          style={{ width: size.width, height: size.height, cursor }}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={endDrag}
          onPointerCancel={endDrag}
          onDoubleClick={(e) => {
            if (view.current.scale > 1) setView(AT_REST, true);
            else {
              const { width, height } = frameDims.current;
              setView(zoomAbout(view.current, 3, pointOf(e), width, height), true);
            }
          }}
          data-testid="viewer-frame"
        >
          <div className={layers} ref={zoom} data-testid="viewer-zoom-layer">
            {thumb && <img className="layer thumb" src={thumb} alt="" draggable={false} />}
            {prefetched && prefetched !== full && <img className="layer large" src={prefetched} alt="" draggable={false} />}
            {full && <img className="layer large" src={full} alt="" draggable={false} data-testid="viewer-large" onLoad={(e) => e.currentTarget.setAttribute('data-loaded', '1')} />}
            {crop && (
              <img
                className="layer detail"
                src={crop.address}
                alt=""
                draggable={false}
                data-testid="viewer-detail"
                style={{ left: `${crop.x * 100}%`, top: `${crop.y * 100}%`, width: `${crop.w * 100}%`, height: `${crop.h * 100}%` }}
              />
            )}
            {clip && (
              <video
                key={plays}
                className="layer clip"
                src={clip}
                autoPlay
                muted={muted}
                playsInline
                data-testid="viewer-clip"
                onEnded={() => setClip(null)}
                onError={() => setClip(null)}
                onClick={() => setClip(null)}
              />
            )}
          </div>
          <div
            className={overlayShown ? 'viewer-nav native' : 'viewer-nav'}
            ref={navEl}
            style={{ width: navSize.w, height: navSize.h, display: 'none' }}
            title={`${t('viewer.navigator')} · ${t('viewer.navigatorHint')}`}
            onPointerDown={(e) => {
              (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
              navPress(e);
            }}
            onPointerMove={(e) => e.buttons === 1 && navPress(e)}
            data-testid="viewer-nav"
          >
            {thumb && <img src={thumb} alt="" draggable={false} />}
            <div className="viewer-nav-box" ref={navBox} />
          </div>
        </div>
        <button className="viewer-arrow next" disabled={index >= count - 1} title={`${t('cmp.next')} · →`} aria-label={t('cmp.next')} onClick={() => props.onStep(1)}>
          ›
        </button>
        {infoOpen && (
          <aside className="viewer-info" data-testid="viewer-info">
            {props.info ?? <ShotInfo photo={photo} />}
          </aside>
        )}
      </div>
      <Filmstrip nav={nav} index={index} decisions={decisions} onJump={props.onJump} label={t('viewer.strip')} />
      <footer className="viewer-foot">
        {metric('overall', photo.score)}
        {metric('sharp', photo.sharp_score)}
        {metric('expo', photo.expo_score)}
        {metric('ai', photo.ai_score)}
      </footer>
    </div>
  );
}
