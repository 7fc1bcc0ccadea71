// Release notes as plain blocks: text nodes, bold runs and checked images only.
import { useState } from 'react';
import type { Block, Inline } from '../stores/notes';

function Runs({ runs }: { runs: Inline[] }) {
  return (
    <>
      {runs.map((r, i) => (r.bold ? <strong key={i}>{r.text}</strong> : <span key={i}>{r.text}</span>))}
    </>
  );
}

function NoteImage({ url, alt }: { url: string; alt: string }) {
  const [failed, setFailed] = useState(false);
  if (failed) return null;
  return <img src={url} alt={alt} onError={() => setFailed(true)} />;
}

export function NotesView({ blocks }: { blocks: Block[] }) {
  return (
    <div className="notes">
      {blocks.map((b, i) => {
        switch (b.kind) {
          case 'heading':
            return b.level <= 2 ? (
              <h3 key={i}>
                <Runs runs={b.text} />
              </h3>
            ) : (
              <h4 key={i}>
                <Runs runs={b.text} />
              </h4>
            );
          case 'paragraph':
            return (
              <p key={i}>
                <Runs runs={b.text} />
              </p>
            );
          case 'list':
            return (
              <ul key={i}>
                {b.items.map((item, j) => (
                  <li key={j}>
                    <Runs runs={item} />
                  </li>
                ))}
              </ul>
            );
          case 'image':
            return <NoteImage key={i} url={b.url} alt={b.alt} />;
        }
      })}
    </div>
  );
}
