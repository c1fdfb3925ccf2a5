// The message search and the page's exports of the archive browser through qv-dev serve in
// Chromium: a query with a filter lists hits and choosing one opens the conversation at it; the
// CSV and plain-text transcripts written through save_text_file equal the transcripts the page's
// own export functions give for the same messages, byte for byte.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { location } from "./fixtures.mjs";
import { launch, openApp, startServe } from "./harness.mjs";

const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { rolldown } = require("rolldown");

let serve;
let chromium;
let expects;
let exportModel;
before(async () => {
  serve = await startServe((sandbox) => {
    const loc = location(sandbox);
    loc.backup("PLAINDEV", "--scenario", "modern");
    expects = loc.expects;
  });
  chromium = await launch();
  // The transcript functions as one script for the page, so the expected files are made with the
  // browser's own locale and time zone.
  const bundle = await rolldown({ input: new URL("../../web/src/screens/exportModel.ts", import.meta.url).pathname });
  const { output } = await bundle.generate({ format: "iife", name: "__qvExportModel" });
  exportModel = `var process = { env: { NODE_ENV: "production" } };\n${output[0].code}`;
});
after(async () => {
  await chromium?.close();
  serve?.stop();
});

// Opens the app with every answered command name recorded in window.__answered.
async function openBrowser() {
  const { context, page } = await openApp(chromium.browser, serve);
  await context.addInitScript(() => {
    window.__answered = [];
    const handler = window.webkit.messageHandlers.qv;
    const post = handler.postMessage;
    handler.postMessage = async (m) => {
      const value = await post(m);
      window.__answered.push(m.cmd);
      return value;
    };
  });
  await page.goto(serve.url);
  await page.locator('[data-backup-id="PLAINDEV"]').click();
  await page.locator("[role=option]").first().waitFor();
  return { context, page };
}

const conversation = (participants) =>
  expects.PLAINDEV.conversations.find((c) => JSON.stringify(c.participants) === JSON.stringify(participants)).representative;
const revealed = (page) => page.locator('.qv-messages[data-revealed="true"]').waitFor({ timeout: 15000 });

describe("search", () => {
  test("a query lists its hits, 'This conversation only' narrows them, and a hit opens its message", async () => {
    const { context, page } = await openBrowser();
    const family = expects.PLAINDEV.conversations.find((c) => c.display_name === "Family 👪").representative;
    const anna = conversation(["+15551234567"]);
    await page.locator(`[data-chat-id="${family}"]`).click();
    await revealed(page);

    await page.getByRole("searchbox", { name: "Search conversations and messages" }).fill("GREAT");
    const hits = page.locator(".qv-hits .qv-hit");
    const hitTexts = async () => (await hits.allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim());
    // Anna's "Great 😀 see you there" and my "Sounds great" in the group; reactions quoting it
    // are no hits.
    await page.locator(".qv-hits").getByText("Messages", { exact: true }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll(".qv-hits .qv-hit").length === 2);
    const both = await hitTexts();
    assert.ok(both.some((t) => t.startsWith("Anna Berg") && t.endsWith("Great 😀 see you there")), JSON.stringify(both));
    assert.ok(both.some((t) => t.startsWith("You in Family 👪") && t.endsWith("Sounds great")), JSON.stringify(both));
    assert.deepEqual((await page.locator(".qv-hits .qv-hit-text b").allInnerTexts()).sort(), ["Great", "great"]);
    // The group's preview matches too: its row stays listed under "Chats".
    await page.getByText("Chats", { exact: true }).waitFor();

    // The filter: only the selected conversation's hit; the filter button shows a filter is set.
    await page.getByRole("button", { name: "Search filters" }).click();
    await page.getByLabel("This conversation only").check();
    await page.waitForFunction(() => document.querySelectorAll(".qv-hits .qv-hit").length === 1);
    assert.ok((await hitTexts())[0].startsWith("You in Family 👪"));
    assert.match(await page.getByRole("button", { name: "Search filters" }).getAttribute("class"), /qv-search-filtered/);
    await page.getByLabel("This conversation only").uncheck();
    await page.waitForFunction(() => document.querySelectorAll(".qv-hits .qv-hit").length === 2);

    // Choosing Anna's hit opens her conversation with that message in view and the query bold.
    await hits.filter({ hasText: "Anna Berg" }).click();
    await page.locator(`[data-chat-id="${anna}"][aria-selected="true"]`).waitFor();
    await revealed(page);
    const target = page.locator('.qv-messages [data-message-id="3"]');
    await target.locator("b", { hasText: "Great" }).waitFor();
    const inView = await target.evaluate((el) => {
      const area = el.closest(".qv-messages").getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return r.top >= area.top && r.bottom <= area.bottom;
    });
    assert.ok(inView, "the hit's message is scrolled into view");
    await context.close();
  });
});

describe("exports", () => {
  test("CSV and plain text of the open conversation are the transcripts, byte for byte", async () => {
    const { context, page } = await openBrowser();
    const anna = conversation(["+15551234567"]);
    await page.locator(`[data-chat-id="${anna}"]`).click();
    await revealed(page);
    await page.addScriptTag({ content: exportModel });
    const expected = await page.evaluate(async (chatId) => {
      const ask = async (cmd, args) => {
        const envelope = await window.webkit.messageHandlers.qv.postMessage({ cmd, args });
        if (!envelope.ok) throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`);
        return envelope.value;
      };
      const all = await ask("list_messages", { udid: "PLAINDEV", chatId });
      const contacts = await ask("list_contacts", { udid: "PLAINDEV" });
      const shown = all.filter((m) => !m.is_deleted);
      const M = window.__qvExportModel;
      return {
        csv: M.csvTranscript(shown, contacts),
        txt: M.textTranscript(shown, contacts) + M.omittedNote(all.length - shown.length),
        hidden: all.length - shown.length,
      };
    }, anna);
    // The fixture's conversation has deleted messages, so the text ends in the omitted note.
    assert.ok(expected.hidden > 0);

    for (const [kind, item] of [
      ["csv", "CSV…"],
      ["txt", "Plain text…"],
    ]) {
      const path = join(serve.sandbox, `Anna.${kind}`);
      // The save dialog's answer, then the message dialog's.
      await page.evaluate(
        (answers) => fetch("/__qv/dialog-answers", { method: "POST", body: JSON.stringify(answers) }).then((r) => r.ok || Promise.reject(r.status)),
        [path, null],
      );
      const saves = await page.evaluate(() => window.__answered.filter((c) => c === "save_text_file").length);
      await page.getByRole("button", { name: "Export ▾" }).click();
      await page.getByRole("menuitem", { name: item }).click();
      await page.waitForFunction(
        (n) => {
          const a = window.__answered;
          const saved = a.filter((c) => c === "save_text_file").length === n + 1;
          return saved && a.indexOf("plugin:dialog|message", a.lastIndexOf("save_text_file")) > 0;
        },
        saves,
      );
      const written = readFileSync(path);
      assert.ok(written.equals(Buffer.from(expected[kind], "utf8")), `${kind}:\n${written.toString("utf8")}\n---- expected:\n${expected[kind]}`);
    }
    await context.close();
  });
});
