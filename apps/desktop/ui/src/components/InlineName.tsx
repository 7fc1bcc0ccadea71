// A name shown as text that turns into a field: Enter or leaving commits, Escape reverts.
import { useState } from 'react';

export function InlineName({
  value,
  onCommit,
  editing,
  setEditing,
  placeholder,
  className,
}: {
  value: string;
  onCommit: (name: string) => void;
  editing: boolean;
  setEditing: (on: boolean) => void;
  placeholder?: string;
  className?: string;
}) {
  if (!editing) {
    return (
      <span
        className={className}
        onDoubleClick={(e) => {
          e.stopPropagation();
          setEditing(true);
        }}
      >
        {value || placeholder}
      </span>
    );
  }
  return <Field value={value} onCommit={onCommit} setEditing={setEditing} placeholder={placeholder} className={className} />;
}

function Field({
  value,
  onCommit,
  setEditing,
  placeholder,
  className,
}: {
  value: string;
  onCommit: (name: string) => void;
  setEditing: (on: boolean) => void;
  placeholder?: string;
  className?: string;
}) {
  const [draft, setDraft] = useState(value);
  const commit = () => {
    setEditing(false);
    const name = draft.trim();
    if (name && name !== value) onCommit(name);
  };
  return (
    <input
      className={`inline-name ${className ?? ''}`}
      autoFocus
      value={draft}
      placeholder={placeholder}
      onClick={(e) => e.stopPropagation()}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === 'Enter') commit();
        if (e.key === 'Escape') setEditing(false);
      }}
    />
  );
}
