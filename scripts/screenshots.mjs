// Saves screenshots of the archive browser's states (search and exports included) in the light and dark appearance, for a
// person to look at (not run by CI): node scripts/screenshots.mjs [OUT_DIR]
// Needs a built qv-dev (QV_DEV, default build/qv-dev) and Debian's Chromium.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { location } from "../tests/e2e/fixtures.mjs";
import { launch, openApp, startServe } from "../tests/e2e/harness.mjs";

const out = process.argv[2] ?? new URL("../build/screenshots/web", import.meta.url).pathname;
mkdirSync(out, { recursive: true });

let expects;
const serve = await startServe((sandbox) => {
  const loc = location(sandbox);
  loc.backup("PLAINDEV", "--scenario", "modern");
  loc.backup("ENCDEV", "--scenario", "encrypted");
  loc.backup("LONGDEV", "--scenario", "modern", "--messages", "20000", "--bulk-chats", "1");
  expects = loc.expects;
});
const chromium = await launch();

const chatOf = (udid, pred) => expects[udid].conversations.find(pred).representative;
const anna = chatOf("PLAINDEV", (c) => JSON.stringify(c.participants) === '["+15551234567"]');
const family = chatOf("PLAINDEV", (c) => c.display_name === "Family 👪");

async function settle(page) {
  await page.locator('.qv-messages[data-revealed="true"]').waitFor({ timeout: 15000 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

try {
  for (const theme of ["light", "dark"]) {
    const { context, page } = await openApp(chromium.browser, serve, { viewport: { width: 1280, height: 800 } });
    await context.addInitScript((t) => localStorage.setItem("qv.theme", t), theme);
    const shot = (name) => page.screenshot({ path: join(out, `${name}-${theme}.png`) });
    const open = async (id) => {
      await page.goto(serve.url);
      await page.locator(`[data-backup-id="${id}"]`).click();
      await page.locator("[role=option]").first().waitFor();
    };

    await page.goto(serve.url);
    await page.locator(".qv-host-item").first().waitFor();
    await shot("01-host");

    await open("PLAINDEV");
    await shot("02-chat-list");
    await page.locator(`[data-chat-id="${anna}"]`).click();
    await settle(page);
    await shot("03-conversation-bottom");
    await page.locator(".qv-messages").evaluate((el) => (el.scrollTop = el.scrollHeight / 2 - 300));
    await shot("04-conversation-attachments");
    await page.locator(".qv-messages").evaluate((el) => (el.scrollTop = 0));
    await shot("05-conversation-top");
    await page.locator(".qv-image-button").first().click();
    await shot("06-lightbox");
    await page.keyboard.press("Escape");
    await page.locator(".qv-participant").first().click();
    await page.getByRole("dialog", { name: /Contact card for/ }).waitFor();
    await shot("07-contact-card");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Deleted" }).click();
    await settle(page);
    await shot("08-deleted");
    await page.getByRole("button", { name: "All", exact: true }).click();
    await page.locator(`[data-chat-id="${family}"]`).click();
    await settle(page);
    await shot("09-group-chat");
    await page.getByRole("button", { name: "Collapse" }).click();
    await shot("10-details-collapsed");
    await page.getByRole("searchbox", { name: "Search conversations and messages" }).fill("great");
    await page.waitForFunction(() => document.querySelectorAll(".qv-hits .qv-hit").length > 0);
    await page.getByRole("button", { name: "Search filters" }).click();
    await shot("15-search-hits");
    await page.locator(".qv-hits .qv-hit").first().click();
    await settle(page);
    await shot("16-search-jump");
    await page.getByRole("button", { name: "Export ▾" }).click();
    await page.getByRole("menu", { name: "Export conversation" }).waitFor();
    await shot("17-export-menu");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Export all conversations…" }).click();
    await shot("18-export-all");
    await page.getByRole("dialog", { name: "Export all conversations" }).getByRole("button", { name: "Cancel" }).click();

    await page.goto(serve.url);
    await page.locator('[data-backup-id="ENCDEV"]').click();
    await page.getByRole("heading", { name: "Encrypted Backup" }).waitFor();
    await shot("11-unlock");
    await page.getByPlaceholder("Backup password").fill("wrong");
    await page.getByRole("button", { name: "Unlock", exact: true }).click();
    await page.locator(".qv-unlock .qv-error").waitFor();
    await shot("12-unlock-error");

    await open("LONGDEV");
    await page.locator(`[data-chat-id="${expects.LONGDEV.bulk.first_chat_id}"]`).click();
    await settle(page);
    await shot("13-long-conversation");
    await page.locator(".qv-messages").evaluate((el) => (el.scrollTop = 0));
    await shot("14-load-earlier");
    await context.close();
  }
  console.log(`screenshots in ${out}`);
} finally {
  await chromium.close();
  await serve.stop();
}
