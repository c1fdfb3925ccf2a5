// The application root. It reports the mount to the shell (the splash hand-over), applies the
// appearance and palette, and hosts the archive browser of the chosen backup.
import { useEffect } from "react";
import { invoke } from "./bridge";
import { StatusOverlay } from "./components/StatusOverlay";
import { AppearanceControls } from "./AppearanceControls";
import { setPalette, setTheme, usePalette, useTheme } from "./state/root";
import { applyPalette, applyTheme } from "./theme";
import { BackupHost } from "./screens/BackupHost";

export function App() {
  const theme = useTheme();
  const palette = usePalette();

  useEffect(() => {
    invoke("finish_splash").catch(() => {});
  }, []);
  useEffect(() => applyTheme(theme), [theme]);
  useEffect(() => applyPalette(palette), [palette]);

  return (
    <div className="qv-app">
      <header className="qvl-navbar qv-navbar">
        <span className="qvl-brand qv-brand">Quillvault</span>
        <AppearanceControls theme={theme} palette={palette} onTheme={setTheme} onPalette={setPalette} />
      </header>
      <main className="qv-main">
        <BackupHost />
      </main>
      <StatusOverlay />
    </div>
  );
}
