// Folder choice: the system dialog, or the FolderPicker when a NAS is in use.
import { openDialog } from '../bridge/bridge';
import { t } from '../i18n/i18n';
import { enabledNas } from './nas';
import { createStore } from './store';

export interface PickerOptions {
  title?: string;
  choose?: string;
  hint?: string;
  nasOnly?: boolean;
}

export interface PickerRequest {
  shareId: string | null;
  opts: PickerOptions;
  resolve: (path: string | null) => void;
}

export const pickerStore = createStore<PickerRequest | null>(null);

export function openPicker(shareId: string | null, opts: PickerOptions = {}): Promise<string | null> {
  pickerStore.get()?.resolve(null);
  return new Promise((resolve) => {
    const request: PickerRequest = {
      shareId,
      opts,
      resolve: (path) => {
        if (pickerStore.get() === request) pickerStore.set(null);
        resolve(path);
      },
    };
    pickerStore.set(request);
  });
}

// `title` is the question the dialog asks; the project folder's by default. A folder to
// write into (`target`) may be one the user makes there.
export async function pickSystemFolder(title?: string, use: 'open' | 'target' = 'open'): Promise<string | null> {
  try {
    const answer = await openDialog({ directory: true, multiple: false, title: title ?? t('picker.title'), canCreateDirectories: use === 'target' });
    return typeof answer === 'string' ? answer : null;
  } catch {
    return null;
  }
}

export function pickFolder(title?: string): Promise<string | null> {
  if (enabledNas().length > 0) return openPicker(null, title ? { title } : {});
  return pickSystemFolder(title);
}
