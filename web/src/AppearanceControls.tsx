// The palette select and the light/dark switch of the header bar; the palette select alone.
import { MoonIcon, SunIcon } from "./screens/main/icons";
import { PALETTES, type Palette, type Theme } from "./theme";

export function AppearanceControls(props: {
  theme: Theme;
  palette: Palette;
  onTheme: (t: Theme) => void;
  onPalette: (p: Palette) => void;
}) {
  const dark = props.theme === "dark";
  return (
    <div className="qv-appearance">
      <PaletteSelect palette={props.palette} onPalette={props.onPalette} />
      <button
        type="button"
        className="qv-nav-icon"
        title={dark ? "Switch to light mode" : "Switch to dark mode"}
        aria-label={dark ? "Switch to light mode" : "Switch to dark mode"}
        onClick={() => props.onTheme(dark ? "light" : "dark")}
      >
        {dark ? <SunIcon /> : <MoonIcon />}
      </button>
    </div>
  );
}

// The palette chooser, one option per palette in the fixed order.
export function PaletteSelect(props: { palette: Palette; onPalette: (p: Palette) => void }) {
  return (
    <select title="Theme" aria-label="Theme" value={props.palette} onChange={(e) => props.onPalette(e.target.value as Palette)}>
      {PALETTES.map((p) => (
        <option key={p.id} value={p.id}>
          {p.label}
        </option>
      ))}
    </select>
  );
}
