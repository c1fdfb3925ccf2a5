// The keys this interface keeps in the web view's local storage, and the reading rules they share.

export const KEYS = {
  theme: "qv.theme",
  palette: "qv.palette",
  onboarded: "qv.onboarded",
  treeWidth: "qv.treeWidth",
  chatListWidth: "qv.chatListWidth",
  groupPaneWidth: "qv.groupPaneWidth",
  aiCollapsed: "qv.ai-collapsed",
} as const;

export function readKey(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // A full or disabled storage only loses the preference.
  }
}

// A stored pane width: a finite number above 0 is clamped into [min, max]; anything else gives
// the default.
export function parsePaneWidth(stored: string | null, def: number, min: number, max: number): number {
  const n = stored === null ? NaN : Number(stored);
  if (!Number.isFinite(n) || n <= 0) return def;
  return Math.min(max, Math.max(min, n));
}
