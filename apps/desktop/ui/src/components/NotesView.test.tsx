import { describe, expect, it } from 'vitest';
import { parseNotes } from '../stores/notes';
import { render } from '../test/render';
import { NotesView } from './NotesView';

describe('NotesView', () => {
  it('renders the notes as text with bold runs and checked images only', async () => {
    const view = await render(
      <NotesView blocks={parseNotes('## Hi <img src=x onerror=alert(1)>\n- **bold** item\n![a](https://example.org/a.png)')} />,
    );
    expect(view.el.querySelector('h3')?.textContent).toBe('Hi <img src=x onerror=alert(1)>');
    expect(view.el.querySelectorAll('img')).toHaveLength(1);
    expect(view.el.querySelector('img')?.getAttribute('src')).toBe('https://example.org/a.png');
    expect(view.el.querySelector('li strong')?.textContent).toBe('bold');
    view.unmount();
  });
});
