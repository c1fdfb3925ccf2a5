// Light and dark appearance and the five palettes, kept on the root element and in local storage.
import { KEYS, readKey, writeKey } from "./storage";

export type Theme = "light" | "dark";
export const PALETTES = [
  { id: "classic", label: "Classic" },
  { id: "harbor", label: "Harbor" },
  { id: "vault", label: "Vault" },
  { id: "ledger", label: "Ledger" },
  { id: "bubblegum", label: "Bubblegum" },
] as const;
export type Palette = (typeof PALETTES)[number]["id"];

export function storedTheme(): Theme {
  return readKey(KEYS.theme) === "dark" ? "dark" : "light";
}

export function storedPalette(): Palette {
  const v = readKey(KEYS.palette);
  return PALETTES.some((p) => p.id === v) ? (v as Palette) : "classic";
}

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  root.classList.toggle("dark", theme === "dark");
  root.style.colorScheme = theme;
  writeKey(KEYS.theme, theme);
}

export function applyPalette(palette: Palette): void {
  document.documentElement.setAttribute("data-qvl-theme", palette);
  writeKey(KEYS.palette, palette);
}
