// The shell's file and folder dialogs in a browser: a prompt with the question, the typed
// path completed by the back end ("~", a bare name to save goes to the download folder)
// and refused with the reason while it names nothing usable.
import { setBrowserAsk, type BrowserAsk } from '../bridge/bridge';
import { locale, t } from '../i18n/i18n';
import { errorMessageIn, errorText, unlistedReason } from '../lib/errors';
import { MOVED_ON, patientLook } from '../lib/shareWait';

interface Typed {
  path: string;
  problem: 'missing' | 'not_folder' | 'not_file' | 'no_parent' | 'exists' | 'create' | 'unlisted' | null;
  // With "create": the folder that is not there yet.
  folder?: string;
  // With "unlisted": why the folder cannot be read.
  reason?: string;
}

const PROBLEM_KEY: Record<'missing' | 'not_folder' | 'not_file' | 'no_parent', string> = {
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
    refusal = '';
    let got: Typed;
    // Whether a question already named the full place, which then needs no other.
    let said = false;
    try {
      // On a share that is slow to answer the foot of the window says so, and the answer is
      // taken when it comes; when the user stops waiting the question is asked again with
      // that reason, and once the user went elsewhere nothing is asked or answered.
      got = await patientLook<Typed>('typed_path', { path: typed, kind }, [typed]);
      // A folder to write into that is not there yet is made once the user agrees.
      if (got.problem === 'create') {
        if (!window.confirm(t('picker.typedCreate', { path: got.folder ?? got.path }))) continue;
        said = true;
        got = await patientLook<Typed>('typed_path', { path: typed, kind, create: true }, [typed]);
      }
    } catch (e) {
      if (e === MOVED_ON) return null;
      refusal = errorMessageIn(locale(), errorText(e));
      continue;
    }
    if (got.problem === 'exists') {
      // As a save dialog does: a file already there is replaced only when the user says so.
      if (!window.confirm(t('picker.typedReplace', { path: got.path }))) continue;
      return got.path;
    }
    if (got.problem === 'unlisted') {
      refusal = t('picker.typedUnlisted', { path: got.path, reason: unlistedReason(t, got.reason ?? '') });
      continue;
    }
    if (got.problem && got.problem !== 'create') {
      refusal = t(PROBLEM_KEY[got.problem], { path: got.path });
      continue;
    }
    // A save that lands somewhere the user did not type in full says where first.
    if (kind === 'save' && !said && got.path !== typed && !window.confirm(t('picker.saveAs', { path: got.path }))) return null;
    return got.path;
  }
};

export function installBrowserDialogs(): void {
  setBrowserAsk(askTypedPath);
}
