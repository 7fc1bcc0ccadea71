// The copies-to-keep stepper while the back end is slow: every step starts from the number
// the user sees in the field, whether or not the last change has been answered yet.
import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend, bridgeMock, deferred } from '../../test/fakeBridge';
import { click, render } from '../../test/render';

vi.mock('../../bridge/bridge', () => bridgeMock);

const { KeepStepper } = await import('./BackupSection');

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
