// Around the main window: the welcome screen, the update banner and the routing of the
// application menu's "menu" events, with the problem report.
import { useEffect, useMemo, useRef, useState } from "react";
import type { BackupSpaceEstimate } from "../../bridge/records";
import { Modal } from "../../components/Modal";
import { StableWidthLabel } from "../../components/StableWidthLabel";
import { homeShortenedPath } from "../../format";
import { PaletteSelect } from "../../AppearanceControls";
import { setPalette, setTheme, usePalette, useTheme } from "../../state/root";
import { useStore } from "../../state/store";
import { useEvent } from "../../state/useEvent";
import type { Theme } from "../../theme";
import logo from "../../assets/logo.png";
import { archiveActions } from "../main/actions";
import { CableIcon, PortIcon, TrustIcon, TrustPhone } from "../main/icons";
import type { MainController, MainState } from "../main/mainState";
import { trustText, type TreeEntry } from "../main/selectors";
import {
  deviceOptionLabel,
  downloadBar,
  pairedDevices,
  readyText,
  selectedDevice,
  showsWelcome,
  welcomeStep,
  type Step,
} from "./welcomeModel";
import { welcomeOf } from "./welcomeState";

// The update banner, first in the main view's banner area.
export function UpdateBanner(p: { c: MainController; s: MainState }) {
  const w = welcomeOf(p.c);
  const u = useStore(w.store);
  if (u.update === null) return null;
  const backingUp = p.s.backingUp !== null;
  const bar = u.installing && u.progress ? downloadBar(u.progress) : null;
  return (
    <div className="qv-banner-update">
      <div className="qv-banner qv-banner-blue">
        <span className="qv-banner-text">
          Quillvault {u.update.version} is available.
          {u.update.notes && (
            <>
              {" "}
              <button type="button" className="qv-link-button" onClick={w.toggleNotes}>
                {u.notesShown ? "Hide notes" : "What's new"}
              </button>
            </>
          )}
        </span>
        <button
          type="button"
          className="qv-button qv-small qvl-cta"
          disabled={u.installing || backingUp}
          title={backingUp ? "Finish the backup first" : "Download the update, then restart into the new version"}
          onClick={() => void w.install()}
        >
          <StableWidthLabel labels={["Restart & Install", "Installing…"]} current={u.installing ? "Installing…" : "Restart & Install"} />
        </button>
        <button
          type="button"
          className="qv-banner-close"
          disabled={u.installing}
          title="Hide this update notice until next launch"
          aria-label="Dismiss"
          onClick={w.dismiss}
        >
          ✕
        </button>
      </div>
      {u.notesShown && u.update.notes && <pre className="qv-update-notes">{u.update.notes}</pre>}
      {bar && (
        <div className="qv-update-progress">
          <div className="qv-update-bar" role="progressbar" aria-valuenow={bar.percent} aria-valuemin={0} aria-valuemax={100}>
            <div style={{ width: `${bar.percent}%` }} />
          </div>
          <div className="qv-update-progress-text">{bar.text}</div>
        </div>
      )}
    </div>
  );
}

// The update check at start and the download's progress, for the life of the page.
export function useUpdates(c: MainController) {
  const w = welcomeOf(c);
  useEffect(() => void w.checkAtStart(), [w]);
  useEvent("update-progress", w.onProgress);
}

// Listens to "menu" for the life of the page and routes each item to its action.
export function useMenuRouting(c: MainController) {
  const w = welcomeOf(c);
  useEvent("menu", w.onMenu);
}

const STEPS = ["Connect", "Trust", "Back up"] as const;

// The welcome screen, over the whole window while its condition holds.
export function WelcomeScreen(p: { c: MainController; s: MainState; tree: TreeEntry[] }) {
  const w = welcomeOf(p.c);
  const u = useStore(w.store);
  const shown = showsWelcome({
    forced: u.forced,
    onboarded: u.onboarded,
    initialLoadDone: p.s.initialLoadDone,
    archives: p.s.archives.length,
    known: p.s.known.length,
    storage: p.s.storage,
  });
  return shown ? <WelcomePanel c={p.c} s={p.s} onFinish={w.finish} /> : null;
}

function WelcomePanel(p: { c: MainController; s: MainState; onFinish: () => void }) {
  const { c, s } = p;
  const [chosen, setChosen] = useState<string | null>(null);
  const [estimate, setEstimate] = useState<BackupSpaceEstimate | null>(null);
  const actions = useMemo(() => archiveActions(c), [c]);
  const device = selectedDevice(s.devices, chosen);
  const udid = device?.udid ?? null;
  const step = welcomeStep(s.devices, device);

  useEffect(() => {
    if (udid === null) {
      setEstimate(null);
      return;
    }
    let current = true;
    void c.call("estimate_backup_space", { udid }).then((r) => {
      if (current && r.ok) setEstimate(r.value);
    });
    return () => {
      current = false;
    };
  }, [c, udid]);

  const storage = s.storage;
  const backingUp = s.backingUp !== null;
  const name = device?.name ?? "iOS device";
  return (
    <Modal label="Welcome to Quillvault" onCancel={p.onFinish} className="qv-welcome" backdropClassName="qv-welcome-backdrop" bare>
      <div className="qv-welcome-body">
        <img className="qv-welcome-logo" src={logo} alt="Quillvault" />
        <p className="qv-welcome-intro">
          Back up your iPhone or iPad and keep a timestamped, searchable archive of every conversation on this computer. Three steps to
          your first archive:
        </p>
        <StepBar step={step} />
        <div className="qv-welcome-step">
          {step === 1 && <ConnectStep c={c} />}
          {step === 2 && <TrustStep s={s} />}
          {step === 3 && device && (
            <div className="qv-welcome-ready">
              <p className="qv-status-line">
                <span className="qv-dot qv-dot-green" aria-hidden="true" />
                {device.name ?? "Your iOS device"} is connected and ready.
              </p>
              {pairedDevices(s.devices).length > 1 && (
                <label className="qv-welcome-device">
                  Device to back up
                  <select value={device.udid} onChange={(e) => setChosen(e.target.value)}>
                    {pairedDevices(s.devices).map((d) => (
                      <option key={d.udid} value={d.udid}>
                        {deviceOptionLabel(d)}
                      </option>
                    ))}
                  </select>
                </label>
              )}
              <p>{readyText(device, estimate)}</p>
            </div>
          )}
        </div>
        <div className="qv-welcome-settings">
          <span>
            Archives:{" "}
            {storage ? (
              <span className="qv-mono" title={storage.path}>
                {homeShortenedPath(storage.path)}
              </span>
            ) : (
              <span className="qv-welcome-unset">choose a folder</span>
            )}{" "}
            <button
              type="button"
              className="qv-link-button"
              title="Pick the folder where your archives are stored"
              onClick={() => void actions.chooseStorage()}
            >
              {storage ? "Change…" : "Choose…"}
            </button>
          </span>
          <AppearanceRow />
        </div>
        <div className="qv-welcome-buttons">
          <button
            type="button"
            className="qv-button"
            title="Close this welcome screen. Open it again with a backup any time"
            onClick={p.onFinish}
          >
            Cancel
          </button>
          <button
            type="button"
            className="qv-button qvl-cta"
            disabled={!device || !storage || backingUp}
            title={
              storage ? "Copy this device's messages to your Mac and save them as an archive" : "Choose a folder for your archives first"
            }
            onClick={() => {
              if (!device) return;
              p.onFinish();
              c.set({ preBackup: { udid: device.udid, name } });
            }}
          >
            <StableWidthLabel labels={["Back Up & Archive", "Backing up…"]} current={backingUp ? "Backing up…" : "Back Up & Archive"} />
          </button>
        </div>
      </div>
    </Modal>
  );
}

function StepBar(p: { step: Step }) {
  return (
    <ol className="qv-steps" aria-label="Setup progress">
      {STEPS.map((label, i) => {
        const n = i + 1;
        const state = n < p.step ? "done" : n === p.step ? "current" : "later";
        return (
          <li key={label} className={`qv-step qv-step-${state}`} aria-current={state === "current" ? "step" : undefined}>
            {i > 0 && <span className={"qv-step-line" + (n <= p.step ? " qv-step-line-on" : "")} aria-hidden="true" />}
            <span className="qv-step-circle">{state === "done" ? "✓" : n}</span>
            <span className="qv-step-label">{label}</span>
          </li>
        );
      })}
    </ol>
  );
}

const REFRESH_SETTLE_MS = 550;

function ConnectStep(p: { c: MainController }) {
  const [refreshing, setRefreshing] = useState(false);
  const busy = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const refresh = async () => {
    if (busy.current) return;
    busy.current = true;
    setRefreshing(true);
    await p.c.refresh();
    window.setTimeout(() => {
      busy.current = false;
      if (alive.current) setRefreshing(false);
    }, REFRESH_SETTLE_MS);
  };
  const cards = [
    { icon: <TrustIcon />, title: "Trust is on the phone", body: "The prompt appears on the device and wants its passcode." },
    { icon: <CableIcon />, title: "Use a data cable", body: "Some cables only charge. The one that came with it works." },
    { icon: <PortIcon />, title: "Plug in directly", body: "Not through a hub, monitor, or keyboard." },
  ];
  return (
    <>
      <div className="qv-welcome-looking">
        <span className="qv-status-line">
          <span className="qv-dot qv-dot-pulse" aria-hidden="true" />
          Looking for your iOS device… plug it in with a USB cable.
        </span>
        <button
          type="button"
          className="qv-button"
          disabled={refreshing}
          title="Scan again for connected iOS devices"
          onClick={() => void refresh()}
        >
          <StableWidthLabel labels={["Refresh", "Scanning…"]} current={refreshing ? "Scanning…" : "Refresh"} />
        </button>
      </div>
      <div className="qv-welcome-cards">
        {cards.map((t) => (
          <div key={t.title} className="qv-welcome-card">
            <span className="qv-tip-icon">{t.icon}</span>
            <span className="qv-medium">{t.title}</span>
            <span className="qv-muted">{t.body}</span>
          </div>
        ))}
      </div>
    </>
  );
}

function TrustStep(p: { s: MainState }) {
  const t = trustText(p.s.pairing);
  return (
    <div className="qv-trust qv-welcome-trust">
      <TrustPhone />
      <div>
        <h3>{t.title}</h3>
        <p>{t.body} This step completes here automatically.</p>
      </div>
    </div>
  );
}

function AppearanceRow() {
  const theme = useTheme();
  const palette = usePalette();
  const themes: Theme[] = ["light", "dark"];
  return (
    <span className="qv-welcome-appearance">
      Appearance: <PaletteSelect palette={palette} onPalette={setPalette} />
      <span className="qv-switch">
        {themes.map((t) => (
          <button
            key={t}
            type="button"
            className={t === theme ? "qvl-cta" : undefined}
            aria-pressed={t === theme}
            title={t === "light" ? "Use the light appearance" : "Use the dark appearance"}
            onClick={() => setTheme(t)}
          >
            {t}
          </button>
        ))}
      </span>
    </span>
  );
}
