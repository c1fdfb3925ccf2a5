// Around the main window: the welcome screen, the update banner and the routing of the
// application menu's "menu" events, with the problem report.
import type { TreeEntry } from "../main/selectors";
import type { MainController, MainState } from "../main/mainState";

// The update banner, first in the main view's banner area.
export function UpdateBanner(_p: { c: MainController; s: MainState }) {
  return null;
}

// The welcome screen, over the whole window while its condition holds.
export function WelcomeScreen(_p: { c: MainController; s: MainState; tree: TreeEntry[] }) {
  return null;
}

// Listens to "menu" for the life of the page and routes each item to its action.
export function useMenuRouting(_c: MainController) {}
