// The application root. It tells the shell when its first screen is drawn (the splash
// hand-over), applies the appearance and palette, and draws the main window with the page-wide
// status overlay and the polite status region.
import { useEffect } from "react";
import { invoke } from "./bridge";
import { LiveRegion } from "./components/LiveRegion";
import { StatusOverlay } from "./components/StatusOverlay";
import { MainWindow, mainController } from "./screens/MainWindow";
import { usePalette, useTheme } from "./state/root";
import { useStore } from "./state/store";
import { applyPalette, applyTheme } from "./theme";

export function App() {
  const theme = useTheme();
  const palette = usePalette();
  // The first screen (welcome, archives or placeholder) waits for the first loads: the window
  // is shown only once it holds that screen, never the empty frame before it.
  const firstScreen = useStore(mainController.store, (s) => s.initialLoadDone);

  useEffect(() => {
    if (firstScreen) invoke("finish_splash").catch(() => {});
  }, [firstScreen]);
  useEffect(() => applyTheme(theme), [theme]);
  useEffect(() => applyPalette(palette), [palette]);

  return (
    <>
      <MainWindow />
      <StatusOverlay />
      <LiveRegion />
    </>
  );
}
