// The search field of the toolbar and of the projects home: a magnifier that opens into a
// field, with the index progress around it, the number of results and a clear button.
import { useState, type RefObject } from 'react';
import { useT } from '../../../i18n/i18n';

export interface SearchBoxProps {
  query: string;
  setQuery: (q: string) => void;
  field?: RefObject<HTMLInputElement | null>;
  placeholder: string;
  progress: number | null;
  count: number | null;
  onActivate: () => void;
  wide?: boolean;
}

const R = 13;
const C = 2 * Math.PI * R;

export function SearchBox({ query, setQuery, field, placeholder, progress, count, onActivate, wide = false }: SearchBoxProps) {
  const { t } = useT();
  const [focused, setFocused] = useState(false);
  const open = wide || focused || query !== '';
  const pct = progress === null ? null : Math.round(progress * 100);
  return (
    <div
      className={open ? 'search-box open' : 'search-box'}
      title={pct === null ? undefined : t('search.indexing', { pct })}
      data-testid="search-box"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) field?.current?.focus({ preventScroll: true });
      }}
    >
      <span className="search-icon" aria-hidden="true">
        {progress !== null && (
          <svg className="search-ring" viewBox="0 0 32 32" data-testid="search-ring">
            <circle cx="16" cy="16" r={R} strokeDasharray={C} strokeDashoffset={C * (1 - Math.max(0.04, Math.min(1, progress)))} transform="rotate(-90 16 16)" />
          </svg>
        )}
        <svg className="search-glass" viewBox="0 0 16 16">
          <circle cx="7" cy="7" r="4.5" />
          <path d="M10.5 10.5 14 14" />
        </svg>
      </span>
      <input
        ref={field}
        type="search"
        value={query}
        aria-label={t('search.label')}
        placeholder={placeholder}
        spellCheck={false}
        autoComplete="off"
        data-testid="search-field"
        onFocus={() => {
          setFocused(true);
          onActivate();
        }}
        onBlur={() => setFocused(false)}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={(e) => {
          // The workspace's keys must not see what is typed here.
          e.stopPropagation();
          if (e.key === 'Escape') {
            setQuery('');
            e.currentTarget.blur();
          }
        }}
      />
      {query !== '' && count !== null && (
        <span className="search-count" data-testid="search-count">
          {count}
        </span>
      )}
      {query !== '' && (
        <button
          className="search-clear"
          aria-label={t('search.clear')}
          title={t('search.clear')}
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => {
            setQuery('');
            field?.current?.focus({ preventScroll: true });
          }}
        >
          ✕
        </button>
      )}
    </div>
  );
}
