// A path inside a sentence: it breaks only after one of its separators, never inside a
// folder's name, in whichever language the sentence is (a Chinese line otherwise breaks a
// name it cannot fit anywhere, "NA" and "S").
import { Fragment } from 'react';
import { useT, type Vars } from '../i18n/i18n';

export function PathText({ path }: { path: string }) {
  const pieces = path.split(/(?<=\/)/);
  return (
    <span className="path-text">
      {pieces.map((piece, i) => (
        <Fragment key={i}>
          {i > 0 && <wbr />}
          <span>{piece}</span>
        </Fragment>
      ))}
    </span>
  );
}

// Never in a text or a path.
const MARK = '\u0000';

// The text of `textKey` with its placeholder `name` shown as the path `path`.
export function WithPath({ textKey, name, path, vars }: { textKey: string; name: string; path: string; vars?: Vars }) {
  const { t } = useT();
  const parts = t(textKey, { ...vars, [name]: MARK }).split(MARK);
  return (
    <>
      {parts.map((part, i) => (
        <Fragment key={i}>
          {i > 0 && <PathText path={path} />}
          {part}
        </Fragment>
      ))}
    </>
  );
}
