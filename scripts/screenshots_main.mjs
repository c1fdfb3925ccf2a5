// Saves screenshots of the main window's states in light and dark for review (not run by CI):
//   QV_DEV=build/qv-dev node scripts/screenshots_main.mjs [OUT_DIR]   (default build/screenshots/main)
import { mkdirSync, rmSync } from "node:fs";
import { join, resolve } from "node:path";
import { launch, tempDir } from "../tests/e2e/harness.mjs";
import { ANNA, engineRules, makeTree, startApp } from "../tests/e2e/main_app.mjs";

const out = resolve(process.argv[2] ?? "build/screenshots/main");
mkdirSync(out, { recursive: true });
const chromium = await launch();
const work = tempDir("qv-shots-");
const tree = makeTree(join(work.dir, "tree"));
const empty = join(work.dir, "empty");
mkdirSync(empty);
const gone = join(work.dir, "gone");
mkdirSync(gone);

const paired = { UniqueDeviceID: ANNA, ConnectionType: "USB", DeviceName: "Anna’s iPhone" };
const unpaired = { UniqueDeviceID: "00008101-000000000000BEEF", ConnectionType: "USB" };
const treeSetup = [
  ["set_storage_dir", { dir: tree.a }],
  ["add_location", { dir: tree.b }],
];

const states = [
  {
    name: "empty",
    setup: [["set_storage_dir", { dir: empty }]],
    ready: (p) => p.getByText("No Quillvault Archives").waitFor(),
  },
  {
    name: "drive-missing",
    setup: [["set_storage_dir", { dir: gone }]],
    beforeLoad: () => rmSync(join(gone, "Quillvault Backups"), { recursive: true, force: true }),
    ready: (p) => p.getByRole("heading", { name: "Archive Drive Not Connected", exact: true }).waitFor(),
  },
  {
    name: "devices",
    rules: engineRules({ devices: [paired, unpaired], pairing: "denied", encrypted: true, wifi: true }),
    setup: [["set_storage_dir", { dir: empty }]],
    ready: async (p) => {
      await p.locator(".qv-trust-badge", { hasText: "Replug" }).waitFor();
      await p.getByRole("button", { name: "Wi-Fi backups allowed" }).waitFor();
    },
  },
  {
    name: "unpaired-only",
    rules: engineRules({ devices: [unpaired], pairing: "denied" }),
    setup: [["set_storage_dir", { dir: empty }]],
    ready: (p) => p.getByText("Don't Trust Was Tapped").waitFor(),
  },
  {
    name: "archives",
    rules: engineRules({ devices: [paired], encrypted: false, wifi: false }),
    setup: treeSetup,
    ready: async (p) => {
      await p.locator(".qv-archive").nth(2).waitFor();
      await p.locator(".qv-archive").first().hover();
    },
  },
  {
    name: "archive-selected",
    setup: treeSetup,
    ready: async (p) => {
      await p.locator(".qv-archive").first().locator(".qv-row").click();
      await p.locator(".qv-archive.qv-selected").waitFor();
    },
  },
  {
    name: "locations",
    setup: treeSetup,
    ready: async (p) => {
      await p.getByRole("button", { name: "Locations…" }).click();
      await p.getByRole("heading", { name: "Where each phone backs up" }).waitFor();
    },
  },
  {
    name: "encryption-dialog",
    rules: engineRules({ devices: [paired], encrypted: false, wifi: false }),
    setup: [["set_storage_dir", { dir: empty }]],
    ready: async (p) => {
      await p.getByRole("button", { name: "Not encrypted" }).click();
      await p.getByLabel("New backup password").waitFor();
    },
  },
  {
    name: "encryption-off-dialog",
    rules: engineRules({ devices: [paired], encrypted: true, wifi: false }),
    setup: [["set_storage_dir", { dir: empty }]],
    ready: async (p) => {
      await p.getByRole("button", { name: "Encrypted", exact: true }).click();
      await p.getByLabel("Current backup password").waitFor();
    },
  },
];

for (const theme of ["light", "dark"]) {
  for (const s of states) {
    const app = await startApp(chromium.browser, { rules: s.rules, setup: s.setup ?? [], theme, beforeLoad: s.beforeLoad });
    await app.page.setViewportSize({ width: 1180, height: 760 });
    await s.ready(app.page);
    const file = join(out, `${s.name}-${theme}.png`);
    await app.page.screenshot({ path: file });
    console.log(file);
    await app.close();
  }
}
await chromium.close();
work.remove();
