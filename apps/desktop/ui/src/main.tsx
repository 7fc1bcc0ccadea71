// The page's start-up, in order: language and set_locale, the pack list, the settings, the
// style list and the update cool-down, then the project list with the workspace's flow, the
// quit handshake and App. The flow starts with the project list, not with the first render
// of the shell, so an analysed project's folders are probed while the shell draws.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { installBrowserDialogs } from './app/browserDialogs';
import { invoke, listen, onComeback, onHandover } from './bridge/bridge';
import { initLanguage } from './i18n/i18n';
import { startWorkspace } from './pages/culling/workspace/flow';
import { refreshPacks } from './stores/packs';
import { loadProjects, retryRefused, saveBeforeLeaving, saveUnsaved } from './stores/projects';
import { loadScanInfo, loadSettings } from './stores/settings';
import { refreshStyles } from './stores/styles';
import { initUpdates } from './stores/updates';
import './styles/tokens.css';
import './styles/frame.css';

initLanguage();
installBrowserDialogs();
void refreshPacks();
loadSettings();
loadScanInfo();
void refreshStyles();
initUpdates();

void loadProjects();
startWorkspace();
// The program quits (its window closed, the loopback host stopped): what it has not kept of
// the projects, a save the disk refused too, goes to it before the page says it is ready.
listen('flush-before-quit', () => {
  void saveUnsaved()
    .catch(() => undefined)
    .then(() => invoke('quit_ready').catch(() => {}));
}).catch(() => {});
// The tab goes away: what it has not seen kept is sent before it does, since no later change
// will send it.
window.addEventListener('pagehide', saveBeforeLeaving);
// The user is back at the tab, perhaps after making room: a refused save is tried at once.
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') void retryRefused();
});
window.addEventListener('focus', () => void retryRefused());
// Back from a lost bridge: what did not reach the program goes to it before the page loads anew.
onComeback(saveUnsaved);
// Another page takes the program: what this one shows as done reaches it before it lets go.
onHandover(saveUnsaved);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
