import { afterEach, describe, expect, it, vi } from 'vitest';
import { click, render } from '../../../test/render';
import type { Photo } from '../wall/photo';
import { NO_FILTERS, type DecisionLike, type Filters } from './filters';

vi.mock('../../../bridge/bridge', async () => (await import('../../../test/fakeBridge')).bridgeMock);

const { FilterPanel } = await import('./FilterPanel');
type Props = Parameters<typeof FilterPanel>[0];

const photo = (i: number, scene: number, extra: Partial<Photo> = {}): Photo => ({
  path: `/s/${i}.jpg`,
  name: `${i}.jpg`,
  thumb: `/t/${i}.jpg`,
  width: 600,
  height: 400,
  score: i / 100,
  group: i,
  scene,
  taken_at: null,
  ...extra,
});

// Twelve photos: scenes 0..5 two each, person i on photo i (0..9) and person 0 on photo 11,
// photo 1 rated 4 stars and kept by hand.
const photos = Array.from({ length: 12 }, (_, i) => photo(i, Math.floor(i / 2), { people: i < 10 ? [i] : i === 11 ? [0] : [], face_boxes: [[0.4, 0.4, 0.2, 0.2]] }));
const decisions = new Map<string, DecisionLike>(photos.map((p, i) => [p.path, { state: i === 1 ? 'keep' : 'reject', manual: i === 1 }]));

let unmount = () => {};
afterEach(() => unmount());

async function show(props: Partial<Props> = {}) {
  const onFilters = vi.fn();
  const view = await render(
    <FilterPanel
      phase="done"
      photos={photos}
      decisions={decisions}
      stars={{ '/s/1.jpg': 4 }}
      filters={NO_FILTERS}
      onFilters={onFilters}
      sceneTexts={new Map([[0, 'harbour at dusk']])}
      onOpenGallery={() => {}}
      width={236}
      {...props}
    />,
  );
  unmount = view.unmount;
  return { ...view, onFilters };
}

const counts = (el: HTMLElement, section: string) =>
  [...el.querySelectorAll(`[data-testid=${section}] button.fp-row, [data-testid=${section}] .fp-person, [data-testid=${section}] .fp-scene`)].map((b) =>
    b.textContent?.replace(/\s+/g, ' ').trim(),
  );

describe('FilterPanel', () => {
  it('shows only the status, with the workspace’s counts, while the analysis runs', async () => {
    const { el } = await show({ phase: 'scanning', scanningStatus: { all: 40, keep: 3, review: 2, reject: 1, untouched: 39 } });
    expect(counts(el, 'fp-status')).toEqual(['All40', 'Keep3', 'Review2', 'Reject1', 'Not reviewed39']);
    expect(el.querySelectorAll('.fp-section')).toHaveLength(1);
    expect(el.querySelector('#fp-untouched')).not.toBeNull();
  });

  it('lists star rows that have photos, and a second click clears the filter', async () => {
    const { el, onFilters, rerender } = await show();
    expect(counts(el, 'fp-stars')).toEqual(['★★★★ 4 stars and up1']);
    await click(el.querySelector('[data-testid=fp-stars] button.fp-row'));
    expect(onFilters).toHaveBeenLastCalledWith({ ...NO_FILTERS, star: 4 });
    // With the filter set, its heading offers to clear it and the row stays while it is set.
    await rerender(
      <FilterPanel phase="done" photos={photos} decisions={decisions} stars={{}} filters={{ ...NO_FILTERS, star: 4 }} onFilters={onFilters} sceneTexts={new Map()} onOpenGallery={() => {}} width={236} />,
    );
    expect(counts(el, 'fp-stars')).toEqual(['★★★★ 4 stars and up0']);
    await click(el.querySelector('[data-testid=fp-stars] button.fp-row'));
    expect(onFilters).toHaveBeenLastCalledWith(NO_FILTERS);
    expect(el.querySelector('[data-testid=fp-stars] .fp-clear')?.textContent).toBe('Clear');
  });

  it('shows two rows of people until asked for all, the current person always among them', async () => {
    // 236 px wide: four faces a row, eight shown of ten.
    const { el, rerender } = await show();
    expect(counts(el, 'fp-people')).toEqual(['2', '1', '1', '1', '1', '1', '1', '1']);
    const more = el.querySelector('[data-testid=fp-people] .fp-more');
    expect(more?.textContent).toBe('Show all 10');
    await click(more);
    expect(el.querySelectorAll('[data-testid=fp-person]')).toHaveLength(10);
    expect(el.querySelector('[data-testid=fp-people] .fp-more')?.textContent).toBe('Show fewer');
    await rerender(<FilterPanel phase="done" photos={photos} decisions={decisions} stars={{}} filters={{ ...NO_FILTERS, person: 9 }} onFilters={() => {}} sceneTexts={new Map()} onOpenGallery={() => {}} width={236} />);
    await click(el.querySelector('[data-testid=fp-people] .fp-more'));
    const people = [...el.querySelectorAll('[data-testid=fp-person]')];
    expect(people).toHaveLength(8);
    expect(people[7]!.getAttribute('aria-pressed')).toBe('true');
  });

  it('shows four scenes at this width, the current one in the last place, and sends the rest to the gallery', async () => {
    const gallery = vi.fn();
    const f: Filters = { ...NO_FILTERS, scene: 5 };
    const { el } = await show({ filters: f, onOpenGallery: gallery });
    const scenes = [...el.querySelectorAll('[data-testid=fp-scene]')];
    expect(scenes.map((s) => s.getAttribute('aria-pressed'))).toEqual(['false', 'false', 'false', 'true']);
    // Scene 0 holds the hand-kept photo: one of its two is handled.
    expect(scenes[0]!.textContent).toBe('1/2harbour at dusk');
    await click(el.querySelector('[data-testid=fp-all-scenes]'));
    expect(gallery).toHaveBeenCalled();
    expect(el.querySelector('[data-testid=fp-all-scenes]')?.textContent).toBe('See all 6 scenes');
  });

  it('offers the unpaired switch only when some photo has companions', async () => {
    const { el, rerender } = await show();
    expect(el.querySelector('[data-testid=fp-files]')).toBeNull();
    const paired = [photo(1, 0, { companions: ['/s/1.cr2'] }), photo(2, 0)];
    await rerender(<FilterPanel phase="done" photos={paired} decisions={new Map()} stars={{}} filters={NO_FILTERS} onFilters={() => {}} sceneTexts={new Map()} onOpenGallery={() => {}} width={236} />);
    expect(counts(el, 'fp-files')).toEqual(['Unpaired1']);
  });
});
