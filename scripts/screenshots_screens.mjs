// Saves every main screen at the window's minimum and default size, light and dark, for a
// person to look at (not run by CI):
//   QV_DEV=build/qv-dev node scripts/screenshots_screens.mjs [OUT_DIR]   (default build/screenshots/screens)
// Files are named {screen}-{minimum|default}-{light|dark}.png.
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { launch } from "../tests/e2e/harness.mjs";
import { engineRules, startApp } from "../tests/e2e/main_app.mjs";
import { ANNA, LOCKED_ARCHIVE, PLAIN, PLAIN_ARCHIVE, acrossGroup, startGroupsApp } from "../tests/e2e/groups_app.mjs";
import { SIZES } from "../tests/e2e/screen_checks.mjs";

const out = resolve(process.argv[2] ?? "build/screenshots/screens");
mkdirSync(out, { recursive: true });
const chromium = await launch();

async function shoot(page, name) {
  const viewport = page.viewportSize();
  for (const size of SIZES) {
    await page.setViewportSize({ width: size.width, height: size.height });
    for (const theme of ["light", "dark"]) {
      await page.evaluate((dark) => {
        document.documentElement.classList.toggle("dark", dark);
        document.documentElement.style.colorScheme = dark ? "dark" : "light";
      }, theme === "dark");
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.screenshot({ path: join(out, `${name}-${size.name}-${theme}.png`) });
    }
  }
  await page.evaluate(() => {
    document.documentElement.classList.remove("dark");
    document.documentElement.style.colorScheme = "light";
  });
  await page.setViewportSize(viewport);
}
const revealed = (page) => page.locator('.qv-messages[data-revealed="true"]').waitFor({ timeout: 15000 });

try {
  // A first start: the welcome screen at its first step.
  const fresh = await startApp(chromium.browser, { onboarded: false });
  try {
    await fresh.page.getByRole("dialog", { name: "Welcome to Quillvault" }).waitFor();
    await shoot(fresh.page, "welcome");
  } finally {
    await fresh.close();
  }

  // Two devices' archives, one encrypted, a group across both, and a paired phone.
  const paired = { UniqueDeviceID: PLAIN, ConnectionType: "USB", DeviceName: "Anna’s iPhone" };
  const app = await startGroupsApp(chromium.browser, { rules: engineRules({ devices: [paired], encrypted: true, wifi: true }) });
  const { page } = app;
  try {
    await acrossGroup(app);
    await page.reload();
    await page.getByRole("button", { name: "Wi-Fi backups allowed" }).waitFor();
    await shoot(page, "main-window");
    await page.locator(`[data-backup-id="${LOCKED_ARCHIVE}"]`).click();
    await page.getByRole("heading", { name: "Encrypted Backup" }).waitFor();
    await shoot(page, "unlock");
    await app.ok("unlock_backup", { udid: LOCKED_ARCHIVE, password: app.password });

    await page.locator(`[data-backup-id="${PLAIN_ARCHIVE}"]`).click();
    await page.locator("[role=option]").first().waitFor();
    await shoot(page, "chat-list");
    await page.locator(`.qv-chatlist [data-chat-id="${app.chatId(PLAIN, [ANNA])}"]`).click();
    await revealed(page);
    await shoot(page, "conversation");
    await page.locator(".qv-pane-header .qv-group-chip").click();
    await page.getByRole("menu", { name: "Group of this conversation" }).waitFor();
    await shoot(page, "group-chip-menu");
    await page.keyboard.press("Escape");
    const family = app.expects[PLAIN].conversations.find((c) => c.display_name === "Family 👪").representative;
    await page.locator(`.qv-chatlist [data-chat-id="${family}"]`).click();
    await revealed(page);
    await shoot(page, "group-chat");
    await page.getByRole("searchbox", { name: "Search conversations and messages" }).fill("great");
    await page.waitForFunction(() => document.querySelectorAll(".qv-hits .qv-hit").length > 0);
    await page.getByRole("button", { name: "Search filters" }).click();
    await shoot(page, "search");
    await page.getByRole("button", { name: "Export ▾" }).click();
    await shoot(page, "export-menu");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Export all conversations…" }).click();
    const exportAll = page.getByRole("dialog", { name: "Export all conversations" });
    await shoot(page, "export-all");
    await exportAll.getByRole("button", { name: "Cancel" }).click();

    await page.locator("aside .qv-group-row", { hasText: "Across" }).click();
    await page.locator(".qv-group-status", { hasText: "conversations" }).waitFor();
    await page.locator(".qv-group-list .qv-chatrow").first().click();
    await revealed(page);
    await shoot(page, "group-view");
    await page.getByRole("button", { name: "Edit", exact: true }).click();
    await page.getByRole("dialog", { name: "Edit Across" }).waitFor();
    await shoot(page, "edit-group");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Locations…" }).click();
    await page.getByRole("dialog", { name: "Storage locations" }).waitFor();
    await shoot(page, "locations");
  } finally {
    await app.close();
  }
  console.log(`screenshots in ${out}`);
} finally {
  await chromium.close();
}
