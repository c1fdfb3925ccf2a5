import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { useStore } from "../../state/store";
import { createMainController, type Call, type MainController } from "../main/mainState";
import { dev } from "../main/testRecords";
import { BackupBanners, BackupDialogs } from "./BackupFlow";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let c: MainController;
beforeEach(() => {
  // The shell's lowest transport: listeners get ids, the events come through __qvDeliver.
  let id = 0;
  window.webkit = {
    messageHandlers: {
      qv: { postMessage: async (m) => ({ ok: true, value: m.cmd === "plugin:event|listen" ? ++id : null }) },
    },
  };
  document.body.innerHTML = '<div id="host"></div>';
  root = createRoot(document.getElementById("host")!);
  const call = (async (cmd: string) => ({ ok: true, value: cmd === "get_backup_encryption" ? true : null })) as unknown as Call;
  c = createMainController({ call, timer: { setTimeout, clearTimeout, setInterval, clearInterval }, visible: () => true });
  c.set({ devices: [dev("U", { paired: true, name: "Anna" })] });
});
afterEach(async () => {
  await act(async () => root.unmount());
  delete window.webkit;
});

function Flow() {
  const s = useStore(c.store);
  return (
    <>
      <BackupBanners c={c} s={s} />
      <BackupDialogs c={c} s={s} />
    </>
  );
}
const render = () => act(async () => root.render(<Flow />));
const deliver = (event: string, payload: unknown) => act(async () => window.__qvDeliver!(event, JSON.stringify(payload)));
const title = () => document.querySelector(".qv-backup-title")?.textContent;
const striped = () => document.querySelector(".qvl-progress-indeterminate") !== null;
const dialog = () => document.querySelector('[role="dialog"]')?.getAttribute("aria-label") ?? null;

describe("the run's events and the dialogs", () => {
  test("progress, notes and the phase, in arrival order", async () => {
    await render();
    await act(async () => c.set({ backingUp: "U" }));
    const steps: [string, unknown, string, boolean][] = [
      ["backup-progress", { percent: 40, eta_seconds: 30, elapsed_seconds: 10 }, "Syncing from Anna: 40%", false],
      ["backup-note", { message: "Enter your device passcode on the device to continue the backup." }, "Syncing from Anna…", true],
      // The note goes; the bar stays striped until the next progress.
      ["backup-note", { message: "" }, "Syncing from Anna…", true],
      ["backup-progress", { percent: 50, eta_seconds: 20, elapsed_seconds: 20 }, "Syncing from Anna: 50%", false],
      ["backup-progress", { percent: 100, eta_seconds: 0, elapsed_seconds: 30 }, "Finishing the sync…", false],
      ["backup-phase", "archiving", "Archiving…", false],
    ];
    for (const [event, payload, expected, stripes] of steps) {
      await deliver(event, payload);
      expect([event, title(), striped()]).toEqual([event, expected, stripes]);
    }
  });

  test("the pre-backup dialog opens only while nothing runs or archives", async () => {
    await render();
    for (const busy of [{ backingUp: "U" }, { backupFlowBusy: true }, { archiving: true }]) {
      await act(async () => c.set({ ...busy, preBackup: { udid: "U", name: "Anna" } }));
      expect([busy, dialog(), c.store.get().preBackup]).toEqual([busy, null, null]);
      await act(async () => c.set({ backingUp: null, backupFlowBusy: false, archiving: false }));
    }
    await act(async () => c.set({ preBackup: { udid: "U", name: "Anna" } }));
    expect(dialog()).toBe("Back up Anna");
    expect(document.body.textContent).toContain("This backup will be encrypted");
    expect(c.store.get().encryption).toEqual({ U: true });
  });
});
