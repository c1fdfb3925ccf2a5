// Saves screenshots of the group view (locked and open), the edit-group dialog and the group
// chip's menu in light and dark for review (not run by CI):
//   QV_DEV=build/qv-dev node scripts/screenshots_groups.mjs [OUT_DIR]   (default build/screenshots/groups)
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { launch } from "../tests/e2e/harness.mjs";
import { ANNA, LOCKED_ARCHIVE, PLAIN, PLAIN_ARCHIVE, acrossGroup, startGroupsApp } from "../tests/e2e/groups_app.mjs";

const out = resolve(process.argv[2] ?? "build/screenshots/groups");
mkdirSync(out, { recursive: true });
const chromium = await launch();
try {
  for (const theme of ["light", "dark"]) {
    const app = await startGroupsApp(chromium.browser, { theme });
    const { page } = app;
    const shot = (name) => page.screenshot({ path: join(out, `${name}-${theme}.png`) });
    try {
      const g = await acrossGroup(app);
      await app.ok("assign_chat", { handles: [], groupGuid: "iMessage;+;chat118263991457823991", groupId: g.id, deviceUdid: PLAIN });
      const work = await app.ok("create_group", { name: "Work", color: "#FF9500", icon: "💼", note: null });
      await app.ok("assign_chat", { handles: ["ben@example.com"], groupGuid: null, groupId: work.id, deviceUdid: PLAIN });
      await page.reload();
      await page.locator("aside .qv-group-row", { hasText: "Across" }).click();
      await page.getByRole("heading", { name: "Encrypted Backup", exact: true }).waitFor();
      await shot("group-locked");

      await app.ok("unlock_backup", { udid: LOCKED_ARCHIVE, password: app.password });
      await page.reload();
      await page.locator("aside .qv-group-row", { hasText: "Across" }).click();
      await page.locator(".qv-group-status", { hasText: "conversations" }).waitFor();
      await page.locator(".qv-group-list .qv-chatrow").first().click();
      await page.locator('.qv-messages[data-revealed="true"]').waitFor({ timeout: 15000 });
      await shot("group-view");
      await page.getByPlaceholder("Search this group").fill("see");
      await page.locator(".qv-groupview .qv-hits .qv-hit").first().waitFor();
      await shot("group-search");

      await page.getByRole("button", { name: "Edit", exact: true }).click();
      await page.getByRole("dialog", { name: "Edit Across" }).waitFor();
      await shot("edit-dialog");
      await page.getByRole("button", { name: "Emoji", exact: true }).click();
      await page.getByPlaceholder("Emoji: blank uses the color").fill("🧭");
      await shot("edit-dialog-emoji");
      await page.getByRole("button", { name: "Cancel" }).click();

      await page.locator(`[data-backup-id="${PLAIN_ARCHIVE}"]`).click();
      await page.locator(`.qv-chatlist [data-chat-id="${app.chatId(PLAIN, [ANNA])}"]`).click();
      const chip = page.locator(".qv-pane-header .qv-group-chip", { hasText: "Across" });
      await chip.click();
      await page.getByRole("menu", { name: "Group of this conversation" }).waitFor();
      await shot("chip-menu");
      await page.getByRole("menuitem", { name: "＋ New group…" }).click();
      await page.getByPlaceholder("Name (optional, defaults to Group)").fill("Book club");
      await shot("chip-create");
      await page.keyboard.press("Escape");
      await page.locator(`.qv-chatlist [data-chat-id="${app.chatId(PLAIN, ["+447700900123"])}"]`).click();
      await page.locator(".qv-pane-header .qv-group-chip", { hasText: "＋ Group" }).waitFor();
      await shot("chip-none");
    } finally {
      await app.close();
    }
  }
} finally {
  await chromium.close();
}
console.log(`screenshots in ${out}`);
