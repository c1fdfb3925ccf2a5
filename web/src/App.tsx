// The application root. It reports the mount to the shell (the splash hand-over), applies the
// appearance and palette, and draws the main window with the page-wide status overlay and the
// polite status region.
import { useEffect } from "react";
import { invoke } from "./bridge";
import { LiveRegion } from "./components/LiveRegion";
import { StatusOverlay } from "./components/StatusOverlay";
import { MainWindow } from "./screens/MainWindow";
import { usePalette, useTheme } from "./state/root";
import { applyPalette, applyTheme } from "./theme";

export function App() {
  const theme = useTheme();
  const palette = usePalette();

  useEffect(() => {
    invoke("finish_splash").catch(() => {});
  }, []);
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
