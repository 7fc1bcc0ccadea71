import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { click, render } from '../test/render';
import { ErrorBoundary } from './CrashScreen';
import { Modal, openDialogs } from './Modal';
import { RowMenu } from './RowMenu';

const texts = { title: 'Broken', body: 'Nothing lost', retry: 'Try again', reload: 'Reload' };

describe('ErrorBoundary', () => {
  it('shows the error screen for a failing page and renders it again on Try again', async () => {
    let fail = true;
    function Page() {
      if (fail) throw new Error('boom in page');
      return <p>fine</p>;
    }
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const view = await render(
      <ErrorBoundary texts={texts}>
        <Page />
      </ErrorBoundary>,
    );
    expect(view.el.querySelector('[role=alert] h1')?.textContent).toBe('Broken');
    expect(view.el.querySelector('.detail')?.textContent).toBe('boom in page');
    fail = false;
    await click([...view.el.querySelectorAll('button')].find((b) => b.textContent === 'Try again')!);
    expect(view.el.textContent).toBe('fine');
    view.unmount();
  });
});

describe('Modal', () => {
  it('counts open dialogs and closes on Escape and on the backdrop unless locked', async () => {
    const onClose = vi.fn();
    const view = await render(
      <Modal title="T" footer={null} onClose={onClose} locked>
        body
      </Modal>,
    );
    expect(openDialogs.get()).toBe(1);
    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(onClose).not.toHaveBeenCalled();
    view.unmount();
    expect(openDialogs.get()).toBe(0);
    const open = await render(
      <Modal title="T" footer={null} onClose={onClose}>
        body
      </Modal>,
    );
    await act(async () => {
      open.el.querySelector('.backdrop')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(onClose).toHaveBeenCalledTimes(2);
    open.unmount();
  });
});

describe('RowMenu', () => {
  it('opens under its button and closes on a choice, a press outside and Escape', async () => {
    const chosen = vi.fn();
    const view = await render(<RowMenu label="More" actions={[{ label: 'Rename', onChoose: chosen }]} />);
    const toggle = view.el.querySelector('[aria-label=More]');
    await click(toggle);
    await click(view.el.querySelector('[role=menuitem]'));
    expect(chosen).toHaveBeenCalled();
    expect(view.el.querySelector('[role=menu]')).toBeNull();
    await click(toggle);
    await act(async () => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(view.el.querySelector('[role=menu]')).toBeNull();
    await click(toggle);
    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(view.el.querySelector('[role=menu]')).toBeNull();
    view.unmount();
  });
});
