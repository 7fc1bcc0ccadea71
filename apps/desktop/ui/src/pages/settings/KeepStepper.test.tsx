// The copies-to-keep stepper while the back end is slow: every step starts from the number
// the user sees in the field, whether or not the last change has been answered yet.
import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend, bridgeMock, deferred } from '../../test/fakeBridge';
import { click, render } from '../../test/render';

vi.mock('../../bridge/bridge', () => bridgeMock);

const { KeepStepper } = await import('./BackupSection');
const { backupStore } = await import('../../stores/backup');
const { useStore } = await import('../../stores/store');

const sent = () => backend.calls.filter((c) => c.cmd === 'backup_set_options').map((c) => c.args.keep);

async function type(input: HTMLInputElement, text: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

async function press(input: HTMLInputElement, key: string) {
  await act(async () => void input.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })));
}

beforeEach(() => {
  backend.reset();
  // The back end never answers, so the stored value stays where it was.
  const never = deferred<unknown>();
  backend.on('backup_set_options', () => never.promise);
});

async function stepper(value = 1) {
  const { el } = await render(<KeepStepper value={value} disabled={false} />);
  const input = el.querySelector('input')!;
  const button = (label: string) => el.querySelector(`button[aria-label="${label}"]`);
  return { input, button };
}

describe('the copies-to-keep stepper', () => {
  it('steps from the committed value before the back end answers', async () => {
    const { input, button } = await stepper(1);
    await type(input, '5000');
    await press(input, 'Enter');
    expect(input.value).toBe('1000');
    await press(input, 'ArrowDown');
    expect(input.value).toBe('999');
    await click(button('−'));
    expect(input.value).toBe('998');
    await click(button('+'));
    await press(input, 'ArrowUp');
    expect(input.value).toBe('1000');
    expect(sent()).toEqual([1000, 999, 998, 999, 1000]);
  });

  it('steps from a number typed but not yet committed, within 1..1000', async () => {
    const cases: [number, string, string, string][] = [
      [1, '7', 'ArrowUp', '8'],
      [5, '1', 'ArrowDown', '1'],
      [5, '1000', 'ArrowUp', '1000'],
      [5, '', 'ArrowUp', '6'],
    ];
    for (const [value, typed, key, want] of cases) {
      const { input } = await stepper(value);
      await type(input, typed);
      await press(input, key);
      expect(input.value, `${value} → ${typed} ${key}`).toBe(want);
      document.body.replaceChildren();
    }
  });
});

// As the section wires it: the field shows the stored number, which each answer replaces.
function Wired() {
  const s = useStore(backupStore);
  return <KeepStepper value={Math.max(1, s?.keep || 1)} disabled={false} />;
}

describe('the copies-to-keep stepper while answers arrive', () => {
  const status = (keep: number) => ({ configured: true, enabled: false, keep, targets: [] });
  let answers: { keep: number; answer: ReturnType<typeof deferred<unknown>> }[];

  beforeEach(() => {
    answers = [];
    backupStore.set(status(5));
    backend.on('backup_set_options', (args) => {
      const answer = deferred<unknown>();
      answers.push({ keep: args.keep as number, answer });
      return answer.promise;
    });
  });

  async function answer(i: number, keep?: number) {
    const asked = answers[i]!;
    await act(async () => asked.answer.resolve(status(keep ?? asked.keep)));
  }

  it('keeps what is typed when a stored number arrives before Enter, and sends it', async () => {
    const { el } = await render(<Wired />);
    const input = el.querySelector('input')!;
    await type(input, '3');
    await press(input, 'Enter');
    await type(input, '0');
    await answer(0);
    expect(input.value).toBe('0');
    await press(input, 'Enter');
    expect(input.value).toBe('1');
    expect(sent()).toEqual([3, 1]);
    await answer(1);
    expect(input.value).toBe('1');
    document.body.replaceChildren();
  });

  it('shows the last number asked for until it is answered, then what the back end keeps', async () => {
    const { el } = await render(<Wired />);
    const input = el.querySelector('input')!;
    await press(input, 'ArrowUp');
    await press(input, 'ArrowUp');
    await answer(0);
    expect(input.value, 'an older answer').toBe('7');
    // The user steps back to the number stored before: it still has to be sent.
    await press(input, 'ArrowDown');
    await press(input, 'ArrowDown');
    expect(sent()).toEqual([6, 7, 6, 5]);
    await act(async () => backupStore.set(status(9)));
    expect(input.value, 'another status').toBe('5');
    await answer(1);
    await answer(2);
    await answer(3, 4);
    expect(input.value, 'all answered').toBe('4');
    document.body.replaceChildren();
  });
});
