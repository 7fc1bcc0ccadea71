// One line of a settings section: its title and description, and its control.
import type { ReactNode } from 'react';

export function SettingRow({ title, desc, children }: { title: string; desc?: string; children: ReactNode }) {
  return (
    <div className="row">
      <div>
        <div>{title}</div>
        {desc && <div className="row-desc">{desc}</div>}
      </div>
      {children}
    </div>
  );
}
