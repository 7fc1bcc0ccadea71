// The root view: the shared dialogs, the drop zone, and the shell with its sidebar and the
// three module pages (all mounted, only the active one shown).
import { useEffect } from 'react';
import { inWindow, listen } from '../bridge/bridge';
import { ErrorBoundary } from '../components/CrashScreen';
import { GoldGradient } from '../components/GoldGradient';
import { ShareWaitFoot } from '../components/ShareWaitLine';
import { useT } from '../i18n/i18n';
import { CullWorkspace } from '../pages/culling/CullWorkspace';
import { onUndoMenu } from '../pages/culling/keys/undo';
import { SettingsPage } from '../pages/settings/SettingsPage';
import { StylesPage } from '../pages/styles/StylesPage';
import { startBackupStore } from '../stores/backup';
import { frameStore, showModule, toggleInspector, toggleSidebar, type Module } from '../stores/frame';
import { listenNasChanges, refreshNas } from '../stores/nas';
import { pickFolder } from '../stores/picker';
import { openFoldersAsProject, projectsStore, purgeExpiredBin } from '../stores/projects';
import { getSettings } from '../stores/settings';
import { useStore } from '../stores/store';
import { scheduleAutoCheck } from '../stores/updates';
import { DropZone } from './DropZone';
import { FolderPicker } from './FolderPicker';
import { LinkLost } from './LinkLost';
import { ModelPrompt } from './ModelPrompt';
import { Sidebar, SidebarToggle } from './Sidebar';
import { UnkeptSetting } from './UnkeptSetting';

// The native menu's items; "undo" and "redo" belong to the workspace.
export async function onMenu(id: unknown): Promise<void> {
  switch (id) {
    case 'toggle-sidebar':
      return toggleSidebar();
    case 'toggle-inspector':
      return toggleInspector();
    case 'open-settings':
      return showModule('settings');
    case 'undo':
    case 'redo':
      return onUndoMenu(id);
    case 'open-folder': {
      const dir = await pickFolder();
      if (dir && (await openFoldersAsProject([dir]))) showModule('culling');
      return;
    }
  }
}

// The menu's shortcuts in a browser, where no menu gives them; in the window the menu does
// (undo and redo are the workspace's own keys in both).
export function menuShortcut(e: Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>): string | null {
  if (!(e.ctrlKey || e.metaKey) || e.shiftKey) return null;
  if (e.altKey) {
    if (e.code === 'KeyS') return 'toggle-sidebar';
    if (e.code === 'KeyI') return 'toggle-inspector';
    return null;
  }
  if (e.key === 'o' || e.key === 'O') return 'open-folder';
  if (e.key === ',') return 'open-settings';
  return null;
}

function onShortcutKey(e: KeyboardEvent): void {
  const id = menuShortcut(e);
  if (!id) return;
  e.preventDefault();
  if (!e.repeat) void onMenu(id);
}

function useFirstShow() {
  useEffect(() => {
    purgeExpiredBin();
    void refreshNas();
    listenNasChanges();
    void startBackupStore();
    scheduleAutoCheck(() => getSettings().autoUpdate);
    const stop = listen('menu', (id) => void onMenu(id));
    const browser = !inWindow();
    if (browser) window.addEventListener('keydown', onShortcutKey);
    window.addEventListener('focus', purgeExpiredBin);
    return () => {
      if (browser) window.removeEventListener('keydown', onShortcutKey);
      window.removeEventListener('focus', purgeExpiredBin);
      void stop.then((f) => f()).catch(() => {});
    };
  }, []);
}

const PAGES: { id: Module; Page: () => React.JSX.Element }[] = [
  { id: 'culling', Page: CullWorkspace },
  { id: 'styles', Page: StylesPage },
  { id: 'settings', Page: SettingsPage },
];

export function App() {
  const { t } = useT();
  const { loaded } = useStore(projectsStore);
  const { module } = useStore(frameStore);
  useFirstShow();
  if (!loaded)
    return (
      <>
        <LinkLost />
        <div className="shell" />
      </>
    );
  const crash = { title: t('crash.title'), body: t('crash.body'), retry: t('crash.retry'), reload: t('crash.reload') };
  return (
    <>
      <GoldGradient />
      <LinkLost />
      <ModelPrompt />
      <FolderPicker />
      <DropZone />
      <UnkeptSetting />
      <ShareWaitFoot />
      <div className="shell">
        <SidebarToggle />
        <Sidebar />
        <main className="content">
          <ErrorBoundary texts={crash}>
            {PAGES.map(({ id, Page }) => (
              <div key={id} className="module" hidden={module !== id} data-module={id}>
                <Page />
              </div>
            ))}
          </ErrorBoundary>
        </main>
      </div>
    </>
  );
}
