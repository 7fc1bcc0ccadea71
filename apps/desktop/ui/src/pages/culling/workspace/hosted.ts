// The places where the views of the workspace plug in. A view module puts its component
// here (one line each); the workspace draws it in its place and gives it nothing by props:
// the view reads `useWorkspace` (state.ts) and `useWorkspaceFrame` (frame.ts) and changes
// things through their operations.
import type { ComponentType } from 'react';
import { WorkspaceSearch } from '../organize/WorkspaceSearch';

// Answers true when it handled the key (the workspace then stops looking further).
export type KeyHandler = (e: KeyboardEvent) => boolean;

export interface HostedViews {
  // The photo area for the layouts "single" and "compare" (shown only in "done").
  single: ComponentType | null;

  compare: ComponentType | null;

  // The right-hand panel, drawn while the inspector is not hidden.
  inspector: ComponentType | null;

  // The left-hand filter panel.
  filters: ComponentType | null;

  // The toolbar's right side, before the project settings button, left to right.
  toolbar: ComponentType[];

  // The organize menu, at the toolbar's right end.
  organize: ComponentType | null;

  // Drawn over the workspace: the viewer, the key help, dialogs.
  overlays: ComponentType[];

  // Under the photo area: the key bar.
  footer: ComponentType[];

  // Keydown handlers, tried in order while the workspace is the visible module, no dialog is
  // open and the focus is not in a text field.
  keys: KeyHandler[];
}

export const hosted: HostedViews = {
  single: null,

  compare: null,

  inspector: null,

  filters: null,

  toolbar: [WorkspaceSearch],

  organize: null,

  overlays: [],

  footer: [],

  keys: [],
};
