// A small progress ring (16 px, radius 6).
export function Ring({ fraction }: { fraction: number }) {
  const c = 2 * Math.PI * 6;
  const f = Math.min(1, Math.max(0, fraction));
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <circle className="track" cx="8" cy="8" r="6" fill="none" strokeWidth="2.5" />
      <circle
        className="fill"
        cx="8"
        cy="8"
        r="6"
        fill="none"
        strokeWidth="2.5"
        strokeDasharray={c}
        strokeDashoffset={c * (1 - f)}
        transform="rotate(-90 8 8)"
        strokeLinecap="round"
      />
    </svg>
  );
}
