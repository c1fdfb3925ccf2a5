// The application root's state, shared by the screens of the main window as they are built:
// today the appearance and the palette, read at start from local storage.
import { storedPalette, storedTheme, type Palette, type Theme } from "../theme";
import { createStore, useStore } from "./store";

export interface RootState {
  theme: Theme;
  palette: Palette;
}

export const rootStore = createStore<RootState>({ theme: storedTheme(), palette: storedPalette() });

export const useTheme = () => useStore(rootStore, (s) => s.theme);
export const usePalette = () => useStore(rootStore, (s) => s.palette);

export const setTheme = (theme: Theme) => rootStore.set((s) => ({ ...s, theme }));
export const setPalette = (palette: Palette) => rootStore.set((s) => ({ ...s, palette }));
