// The main view's banner area with every banner up at once: the reminder, the update, the error,
// the notice, the backup error and the backup progress, in that order; each message banner has
// its "✕".
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, test } from "vitest";
import type { ArchiveInfo } from "../../bridge/records";
import { MainWindow } from "../MainWindow";
import { welcomeOf } from "../welcome/welcomeState";
import { createMainController, type Call, type MainController } from "./mainState";
import { dev } from "./testRecords";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const DAY_MS = 86_400_000;
// Device V's newest archive is 40 days old; U is the one being backed up.
const archive: ArchiveInfo = {
  id: "V@2024-01-01_000000",
  udid: "V",
  timestamp: "2024-01-01_000000",
  created_ms: Date.now() - 40 * DAY_MS,
  message_count: 3,
  conversation_count: null,
  visible_message_count: null,
  file_count: 1,
  total_bytes: 10,
  encrypted: false,
  location: "/b",
  connected: true,
};
const answers: Record<string, unknown> = {
  list_devices: [dev("U", { paired: true, name: "Anna" }), dev("V", { paired: true, name: "Ben" })],
  list_archives: [archive],
  list_known_backups: [],
  list_locations: [],
  list_device_locations: {},
  list_groups: [],
  get_storage_info: { path: "/b", missing: false, free_bytes: 1e12 },
  check_for_update: { version: "9.9.9", notes: null, date: null },
  pairing_state: "paired",
  get_backup_encryption: false,
  get_wifi_backups: false,
};

let root: Root;
let c: MainController;
beforeEach(() => {
  let id = 0;
  window.webkit = {
    messageHandlers: {
      qv: { postMessage: async (m) => ({ ok: true, value: m.cmd === "plugin:event|listen" ? ++id : null }) },
    },
  };
  document.body.innerHTML = '<div id="host"></div>';
  root = createRoot(document.getElementById("host")!);
  const call = (async (cmd: string) => ({ ok: true, value: answers[cmd] ?? null })) as unknown as Call;
  c = createMainController({ call, timer: { setTimeout, clearTimeout, setInterval, clearInterval }, visible: () => true });
  welcomeOf(c, () => ({ open: async () => {}, onboarded: () => true, markOnboarded: () => {}, reportAddress: "" }));
});
afterEach(async () => {
  await act(async () => root.unmount());
  delete window.webkit;
});

// Each banner of the area by what marks it, in document order.
const shown = () =>
  [...document.querySelectorAll(".qv-banners > *")].map((el) => {
    if (el.matches(".qv-banner-update")) return "update";
    if (el.matches(".qv-backup-panel")) return "progress";
    if (el.matches("[data-backup-error]")) return "backup error";
    if (el.matches(".qv-banner-amber")) return "reminder";
    if (el.matches(".qv-banner-red")) return "error";
    if (el.matches(".qv-banner-green")) return "notice";
    return el.className;
  });

test("every banner at once, in the window's order; the backup error is dismissed like the others", async () => {
  await act(async () => root.render(<MainWindow c={c} />));
  await act(async () => {});
  await act(async () =>
    c.set({
      error: "Couldn't read the drive.",
      notice: "Archive saved.",
      backupError: { kind: "DiskFull", message: "The disk is full.", retryable: false },
      backingUp: "U",
    }),
  );
  expect(shown()).toEqual(["reminder", "update", "error", "notice", "backup error", "progress"]);

  const close = document.querySelector<HTMLButtonElement>('[data-backup-error] button[aria-label="Dismiss"]')!;
  expect(close.title).toBe("Dismiss this message");
  await act(async () => close.click());
  expect(shown()).toEqual(["reminder", "update", "error", "notice", "progress"]);
  expect(c.store.get().backupError).toBeNull();
});
