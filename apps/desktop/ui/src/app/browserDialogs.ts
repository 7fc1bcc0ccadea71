// The shell's file and folder dialogs in a browser: a prompt with the question, the typed
// path completed by the back end ("~", a bare name to save goes to the download folder)
// and refused with the reason while it names nothing usable.
import { invoke, setBrowserAsk, type BrowserAsk } from '../bridge/bridge';
import { t } from '../i18n/i18n';
import { errorText } from '../lib/errors';

interface Typed {
  path: string;
  problem: 'missing' | 'not_folder' | 'not_file' | 'no_parent' | null;
}

const PROBLEM_KEY: Record<NonNullable<Typed['problem']>, string> = {
  missing: 'picker.typedMissing',
  not_folder: 'picker.typedNotFolder',
  not_file: 'picker.typedNotFile',
  no_parent: 'picker.typedNoParent',
};

export const askTypedPath: BrowserAsk = async (kind, question, suggested) => {
  let refusal = '';
  let typed = suggested;
  for (;;) {
    const answer = window.prompt(refusal ? `${refusal}\n\n${question}` : question, typed);
    if (answer === null || !answer.trim()) return null;
    typed = answer.trim();
    let got: Typed;
    try {
      got = await invoke<Typed>('typed_path', { path: typed, kind });
    } catch (e) {
      refusal = errorText(e);
      continue;
    }
    if (got.problem) {
      refusal = t(PROBLEM_KEY[got.problem], { path: got.path });
      continue;
    }
    // A save that lands somewhere the user did not type in full says where first.
    if (kind === 'save' && got.path !== typed && !window.confirm(t('picker.saveAs', { path: got.path }))) return null;
    return got.path;
  }
};

export function installBrowserDialogs(): void {
  setBrowserAsk(askTypedPath);
}
