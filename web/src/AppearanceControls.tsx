// The palette select and the light/dark switch.
import { PALETTES, type Palette, type Theme } from "./theme";

const THEMES: { id: Theme; title: string }[] = [
  { id: "light", title: "Use the light appearance" },
  { id: "dark", title: "Use the dark appearance" },
];

export function AppearanceControls(props: {
  theme: Theme;
  palette: Palette;
  onTheme: (t: Theme) => void;
  onPalette: (p: Palette) => void;
}) {
  return (
    <div className="qv-appearance">
      <select
        aria-label="Theme"
        value={props.palette}
        onChange={(e) => props.onPalette(e.target.value as Palette)}
      >
        {PALETTES.map((p) => (
          <option key={p.id} value={p.id}>
            {p.label}
          </option>
        ))}
      </select>
      <div className="qv-switch" role="group" aria-label="Appearance">
        {THEMES.map((t) => (
          <button
            key={t.id}
            type="button"
            title={t.title}
            aria-pressed={props.theme === t.id}
            className={props.theme === t.id ? "qvl-cta" : ""}
            onClick={() => props.onTheme(t.id)}
          >
            {t.id}
          </button>
        ))}
      </div>
    </div>
  );
}
