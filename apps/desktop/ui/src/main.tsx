// The page's start-up, in order: language and set_locale, the pack list, the settings, the
// style list and the update cool-down, then the project list, the quit handshake and App.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { invoke, listen } from './bridge/bridge';
import { initLanguage } from './i18n/i18n';
import { refreshPacks } from './stores/packs';
import { flushProjects, loadProjects } from './stores/projects';
import { loadScanInfo, loadSettings } from './stores/settings';
import { refreshStyles } from './stores/styles';
import { initUpdates } from './stores/updates';
import './styles/tokens.css';
import './styles/frame.css';

initLanguage();
void refreshPacks();
loadSettings();
loadScanInfo();
void refreshStyles();
initUpdates();

void loadProjects();
listen('flush-before-quit', () => {
  void flushProjects()
    .catch(() => undefined)
    .then(() => invoke('quit_ready').catch(() => {}));
}).catch(() => {});
window.addEventListener('pagehide', () => void flushProjects());

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
