// What the workspace's frame gives its hosted views: whether the module is the visible one,
// the inspector toggle, the ways to the other modules, and the photo wall's keyboard steps.
import { createContext, useContext, type RefObject } from 'react';
import type { PhotoWallHandle } from '../wall/PhotoWall';

export interface WorkspaceFrame {
  active: boolean;
  inspectorHidden: boolean;
  toggleInspector: () => void;
  openStyles: () => void;
  openSettings: (section?: string) => void;
  // The wall of the "justified" and "grid" layouts (rowStep, pageStep, reveal); empty otherwise.
  wall: RefObject<PhotoWallHandle | null>;
}

export const WorkspaceFrameContext = createContext<WorkspaceFrame | null>(null);

export function useWorkspaceFrame(): WorkspaceFrame {
  const f = useContext(WorkspaceFrameContext);
  if (!f) throw new Error('useWorkspaceFrame outside CullWorkspace');
  return f;
}
