// The gradient that filled stars use, defined once for the whole page.
export function GoldGradient() {
  return (
    <svg width="0" height="0" style={{ position: 'absolute' }} aria-hidden="true">
      <defs>
        <linearGradient id="zl-gold" x1="0.2" y1="0" x2="0.8" y2="1">
          <stop offset="0" stopColor="#FFF3C4" />
          <stop offset="0.55" stopColor="#FFD87A" />
          <stop offset="1" stopColor="#FFB84D" />
        </linearGradient>
      </defs>
    </svg>
  );
}
