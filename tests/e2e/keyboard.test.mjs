// The interface from the keyboard alone, in Chromium against the real backend (qv-dev serve):
// the export-all dialog is a modal like every other, the pop-up menus (Export, the group chip,
// the group view's Export all) are one tab stop each, move with the arrows, close on Escape and
// Tab and give the focus back to their button, and exports and searches are read out in the
// page's polite status region. The tests share one backend and run in order.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { location } from "./fixtures.mjs";
import { launch } from "./harness.mjs";
import { startApp } from "./main_app.mjs";

const PLAIN = "PLAINDEV";
const STAMP = "2023-01-05_100000";
const ARCHIVE = `${PLAIN}@${STAMP}`;
const ANNA = "+15551234567";

let chromium;
let app;
let page;
let expects;
before(async () => {
  chromium = await launch();
  app = await startApp(chromium.browser, {
    prepare: (sandbox) => {
      const loc = location(sandbox);
      loc.backup(PLAIN, "--scenario", "modern", "--seed", "2");
      loc.snapshot(PLAIN, STAMP);
      expects = loc.expects;
    },
    setup: [
      ["create_group", { name: "Alpha", color: "#FF3B30", icon: null, note: null }],
      ["create_group", { name: "Beta", color: "#007AFF", icon: null, note: null }],
    ],
  });
  page = app.page;
  // Every text the polite status regions take, in order; __where tells which region said it:
  // "page", or the label of the modal dialog it sits in (a modal hides the rest of the page).
  await app.context.addInitScript(() => {
    window.__said = [];
    window.__where = [];
    let last = "";
    new MutationObserver(() => {
      const region = [...document.querySelectorAll('[role="status"][aria-live="polite"]')].find((r) => r.textContent !== "");
      const text = region?.textContent ?? "";
      if (text !== "" && text !== last) {
        window.__said.push(text);
        window.__where.push(region.closest('[aria-modal="true"]')?.getAttribute("aria-label") ?? "page");
      }
      last = text;
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.reload();
  await page.locator(`[data-backup-id="${ARCHIVE}"]`).click();
  await page.locator(".qv-chatlist [role=option]").first().waitFor();
});
after(async () => {
  await app?.close();
  await chromium?.close();
});

const ok = async (cmd, args) => {
  const r = await app.invoke(cmd, args);
  if (!r.ok) throw new Error(`${cmd}: ${JSON.stringify(r.error)}`);
  return r.value;
};
const chatId = (participants) =>
  expects[PLAIN].conversations.find((c) => JSON.stringify(c.participants) === JSON.stringify(participants)).representative;
const said = () => page.evaluate(() => window.__said);
const lastSaid = (text) => page.waitForFunction((t) => window.__said.at(-1) === t, text, { timeout: 30000 });
const focused = (locator) => locator.evaluate((el) => el === document.activeElement);
const holdsFocus = (locator) => locator.evaluate((el) => el.contains(document.activeElement));
// What has the focus, as a user would name it.
const focusName = () =>
  page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return "(body)";
    return a.getAttribute("aria-label") ?? a.getAttribute("placeholder") ?? a.textContent.trim();
  });
const messageAfter = async (seen) => {
  for (let i = 0; i < 600; i++) {
    const d = app.dialogs.seen.slice(seen).find((m) => m.cmd === "plugin:dialog|message");
    if (d) return d.args;
    await page.waitForTimeout(50);
  }
  throw new Error("no message dialog");
};
// Elements inside a role="menu" that are no menu content: another role, or a control or form
// without one. Presentational wrappers and groups are looked through, as aria-required-children
// does.
const menuIntruders = () =>
  page.evaluate(() => {
    const items = new Set(["menuitem", "menuitemcheckbox", "menuitemradio", "separator"]);
    const through = new Set(["none", "presentation", "group"]);
    const controls = "input, select, textarea, button, a[href], form, fieldset, [tabindex]";
    const out = [];
    const walk = (el) => {
      for (const child of el.children) {
        const role = child.getAttribute("role");
        if (items.has(role)) continue;
        if ((role && !through.has(role)) || (!role && child.matches(controls))) out.push(role ?? child.tagName.toLowerCase());
        else walk(child);
      }
    };
    document.querySelectorAll('[role="menu"]').forEach(walk);
    return out;
  });
const openChat = async (participants) => {
  await page.locator(`.qv-chatlist [data-chat-id="${chatId(participants)}"]`).click();
  await page.locator('.qv-messages[data-revealed="true"]').waitFor({ timeout: 15000 });
};

describe("keyboard and assistive technology", () => {
  test("the export-all dialog holds the focus, takes Escape, stacks under a later dialog, and reads out its export", async () => {
    const opener = page.getByRole("button", { name: "Export all conversations…" });
    const dialog = page.getByRole("dialog", { name: "Export all conversations" });
    await opener.focus();
    await page.keyboard.press("Enter");
    await dialog.waitFor();
    // The focus starts on the chosen format; Tab and Shift+Tab never leave the panel.
    assert.equal(await focused(dialog.getByRole("radio", { name: "CSV" })), true);
    for (const key of ["Tab", "Shift+Tab"]) {
      const seen = [];
      for (let i = 0; i < 14; i++) {
        await page.keyboard.press(key);
        assert.equal(await holdsFocus(dialog), true, `${key} #${i + 1} left the dialog for ${await focusName()}`);
        seen.push(await focusName());
      }
      assert.ok(seen.includes("Cancel") && seen.some((n) => n.startsWith("Choose folder…")), seen.join(" | "));
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await focused(opener), true);

    // A later dialog goes on top: Escape closes it alone and gives the focus back to this one.
    await page.keyboard.press("Enter");
    await dialog.waitFor();
    await app.chooseMenu("ai-settings");
    const later = page.getByRole("dialog", { name: "AI Summary Settings" });
    await later.waitFor();
    await page.waitForFunction(() => document.querySelector('[role="dialog"][aria-label="AI Summary Settings"]').contains(document.activeElement));
    await page.keyboard.press("Escape");
    await later.waitFor({ state: "detached" });
    assert.equal(await dialog.isVisible(), true);
    assert.equal(await holdsFocus(dialog), true);

    // Plain text by the arrows, the start button by Tab; the folder dialog answers.
    await dialog.getByRole("radio", { name: "CSV" }).focus();
    await page.keyboard.press("ArrowRight");
    assert.equal(await dialog.getByRole("radio", { name: "Plain text" }).isChecked(), true);
    const start = dialog.locator("button.qvl-cta");
    for (let i = 0; i < 10 && !(await focused(start)); i++) await page.keyboard.press("Tab");
    assert.equal(await focused(start), true);
    const folder = join(app.serve.sandbox, "export-all-keys");
    mkdirSync(folder);
    const seen = app.dialogs.seen.length;
    app.dialogs.answers.push(folder, null);
    await page.keyboard.press("Enter");
    const done = await messageAfter(seen);
    await dialog.waitFor({ state: "detached" });
    assert.equal(await focused(opener), true);

    // What was read out: the first and last steps, then the closing message itself.
    const chats = await ok("list_chats", { udid: ARCHIVE });
    let withLive = 0;
    for (const c of chats) {
      if ((await ok("list_messages", { udid: ARCHIVE, chatId: c.id })).some((m) => !m.is_deleted)) withLive++;
    }
    assert.equal(readdirSync(folder).length, withLive);
    assert.equal(done.message, `Exported ${withLive} conversations to a folder of text files.`);
    const heard = await said();
    const where = await page.evaluate(() => window.__where);
    assert.equal(heard.at(-1), done.message);
    assert.equal(where.at(-1), "page");
    for (const step of [`Exporting 1 of ${chats.length}…`, `Exporting ${chats.length} of ${chats.length}…`]) {
      assert.equal(where[heard.indexOf(step)], "Export all conversations", `${step} in ${heard.join(" | ")}`);
    }
  });

  test("the Export menu: one tab stop, arrows, Tab moves on, an export from the keyboard ends on its button and is read out", async () => {
    await openChat([ANNA]);
    const button = page.getByRole("button", { name: "Export ▾" });
    const menu = page.getByRole("menu", { name: "Export conversation" });
    await button.focus();
    await page.keyboard.press("Enter");
    await menu.waitFor();
    assert.equal(await focused(menu.getByRole("menuitem", { name: "PDF…" })), true);
    assert.deepEqual(await menu.getByRole("menuitem").evaluateAll((items) => items.map((i) => i.tabIndex)), [-1, -1, -1, -1]);
    for (const [key, want] of [
      ["ArrowDown", "CSV…"],
      ["End", "Verified export (.zip)…"],
      ["ArrowDown", "PDF…"],
      ["ArrowUp", "Verified export (.zip)…"],
      ["Home", "PDF…"],
    ]) {
      await page.keyboard.press(key);
      assert.equal(await focusName(), want, key);
    }
    // Tab closes the menu and goes on to the next control; Shift+Tab to the one before.
    await page.keyboard.press("Tab");
    await menu.waitFor({ state: "detached" });
    assert.equal(await focused(page.getByRole("button", { name: "Print", exact: true })), true);
    await button.focus();
    await page.keyboard.press("Enter");
    await menu.waitFor();
    await page.keyboard.press("Shift+Tab");
    await menu.waitFor({ state: "detached" });
    assert.equal(await focused(page.locator(".qv-pane-header .qv-group-chip")), true);

    await button.focus();
    await page.keyboard.press("Enter");
    await page.keyboard.press("ArrowDown");
    const path = join(app.serve.sandbox, "Anna.csv");
    const seen = app.dialogs.seen.length;
    app.dialogs.answers.push(path, null);
    await page.keyboard.press("Enter");
    const done = await messageAfter(seen);
    const written = (await ok("list_messages", { udid: ARCHIVE, chatId: chatId([ANNA]) })).filter((m) => !m.is_deleted && !m.reaction).length;
    assert.equal(done.message, `Saved ${written} messages to Anna.csv.`);
    await lastSaid(done.message);
    await page.waitForFunction(() => document.activeElement?.textContent?.startsWith("Export ▾"));
  });

  test("the group chip's menu: menu items only, the arrows, Escape and Tab, and no layer left to swallow a click", async () => {
    const chip = page.locator(".qv-pane-header .qv-group-chip");
    const menu = page.getByRole("menu", { name: "Group of this conversation" });
    const title = page.locator(".qv-pane-title");
    await chip.focus();
    await page.keyboard.press("Enter");
    await menu.waitFor();
    assert.deepEqual(await menuIntruders(), []);
    assert.equal(await focusName(), "Alpha");
    // Under the chip at its right edge, whole inside the window.
    const c = await chip.boundingBox();
    const m = await menu.boundingBox();
    assert.ok(m.y >= c.y + c.height && Math.abs(m.x + m.width - (c.x + c.width)) <= 1 && m.x >= 0 && m.y + m.height <= 800, JSON.stringify({ c, m }));
    for (const [key, want] of [
      ["ArrowDown", "Beta"],
      ["ArrowDown", "＋ New group…"],
      ["ArrowDown", "Alpha"],
      ["ArrowUp", "＋ New group…"],
      ["Home", "Alpha"],
      ["End", "＋ New group…"],
    ]) {
      await page.keyboard.press(key);
      assert.equal(await focusName(), want, key);
    }
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    assert.equal(await focused(chip), true);

    // Tab leaves the menu closed behind it; the next click on the chat list reaches its row.
    await page.keyboard.press("Enter");
    await menu.waitFor();
    await page.keyboard.press("Tab");
    await menu.waitFor({ state: "detached" });
    assert.equal(await focused(page.getByRole("button", { name: "Export ▾" })), true);
    const family = expects[PLAIN].conversations.find((c) => c.display_name === "Family 👪").representative;
    await page.locator(`.qv-chatlist [data-chat-id="${family}"]`).click();
    await title.filter({ hasText: "Family 👪" }).waitFor({ timeout: 5000 });

    // An assignment from the keyboard: the chip keeps the focus, and again nothing swallows a click.
    await openChat([ANNA]);
    await chip.focus();
    await page.keyboard.press("Enter");
    await menu.waitFor();
    await page.keyboard.press("Enter");
    await chip.filter({ hasText: "Alpha" }).waitFor();
    await menu.waitFor({ state: "detached" });
    assert.equal(await focused(chip), true);
    await page.locator(`.qv-chatlist [data-chat-id="${family}"]`).click();
    await title.filter({ hasText: "Family 👪" }).waitFor({ timeout: 5000 });
    assert.equal(await page.locator(".qv-chip-layer").count(), 0);
  });

  test("the new-group form is a dialog of its own: the focus in its name field, Escape back to the chip, Enter creates", async () => {
    await openChat([ANNA]);
    const chip = page.locator(".qv-pane-header .qv-group-chip");
    const menu = page.getByRole("menu", { name: "Group of this conversation" });
    const dialog = page.getByRole("dialog", { name: "New group" });
    await chip.focus();
    await page.keyboard.press("Enter");
    await menu.waitFor();
    await page.keyboard.press("End");
    await page.keyboard.press("Enter");
    await dialog.waitFor();
    await menu.waitFor({ state: "detached" });
    assert.deepEqual(await menuIntruders(), []);
    const name = dialog.getByPlaceholder("Name (optional, defaults to Group)");
    assert.equal(await focused(name), true);
    // Centred in the window.
    const d = await dialog.boundingBox();
    assert.ok(Math.abs(d.x + d.width / 2 - 640) <= 1 && Math.abs(d.y + d.height / 2 - 400) <= 1, JSON.stringify(d));
    await page.keyboard.type("Keys");
    for (let i = 0; i < 20; i++) {
      await page.keyboard.press("Tab");
      assert.equal(await holdsFocus(dialog), true, `Tab #${i + 1} left the dialog for ${await focusName()}`);
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await focused(chip), true);

    // Cancel hid the form only: what was typed is still there.
    await page.keyboard.press("Enter");
    await menu.waitFor();
    await page.keyboard.press("End");
    await page.keyboard.press("Enter");
    await dialog.waitFor();
    assert.equal(await name.inputValue(), "Keys");
    await page.keyboard.press("Enter");
    await chip.filter({ hasText: "Keys" }).waitFor();
    await dialog.waitFor({ state: "detached" });
    assert.equal(await focused(chip), true);
    const keys = (await ok("list_groups", {})).find((g) => g.name === "Keys");
    assert.deepEqual(keys.handles, [ANNA]);
  });

  test("a search reads out its number of hits, in the archive browser and in the group view", async () => {
    // Conversations whose names or last messages match are listed above the hits, and said first.
    const heard = (rows, hits) => {
      const n = (k, noun) => `${k} ${noun}${k === 1 ? "" : "s"}`;
      if (rows === 0) return `${n(hits, "message")} found.`;
      return hits === 0 ? `${n(rows, "conversation")} found, no messages.` : `${n(rows, "conversation")} and ${n(hits, "message")} found.`;
    };
    const field = page.getByRole("searchbox", { name: "Search conversations and messages" });
    await field.focus();
    await page.keyboard.type("great");
    const hits = await ok("search_messages", {
      udid: ARCHIVE,
      query: "great",
      filters: { chat_id: null, from_ms: null, to_ms: null, content: null, include_deleted: false },
    });
    assert.ok(hits.length > 1);
    await page.waitForFunction((n) => document.querySelectorAll(".qv-hits .qv-hit").length === n, hits.length);
    await lastSaid(heard(await page.locator(".qv-chatlist [role=option]").count(), hits.length));
    await page.keyboard.press("Control+A");
    await page.keyboard.type("no such words anywhere");
    // Nothing is listed: the words the list shows.
    await lastSaid("No matches.");

    await page.locator("aside .qv-group-row", { hasText: "Keys" }).click();
    const view = page.locator(".qv-groupview");
    await view.locator(".qv-group-list .qv-chatrow").first().waitFor();
    const inGroup = await ok("search_messages", { udid: ARCHIVE, query: "see", filters: { chat_ids: [chatId([ANNA])], include_deleted: false } });
    assert.ok(inGroup.length > 0);
    await view.getByPlaceholder("Search this group").focus();
    await page.keyboard.type("see");
    await page.waitForFunction((n) => document.querySelectorAll(".qv-groupview .qv-hit").length === n, inGroup.length);
    await lastSaid(heard(await view.locator(".qv-group-list .qv-chatrow").count(), inGroup.length));
  });

  test("the group view's Export all: its menu from the keyboard, Tab moves on, the export ends on its button and is read out", async () => {
    const view = page.locator(".qv-groupview");
    const button = view.getByRole("button", { name: "Export all ▾" });
    const menu = page.getByRole("menu", { name: "Export all conversations" });
    await button.focus();
    await page.keyboard.press("Enter");
    await menu.waitFor();
    assert.equal(await focused(menu.getByRole("menuitem", { name: "CSV…" })), true);
    assert.deepEqual(await menu.getByRole("menuitem").evaluateAll((items) => items.map((i) => i.tabIndex)), [-1, -1]);
    await page.keyboard.press("Tab");
    await menu.waitFor({ state: "detached" });
    assert.equal(await focused(view.getByRole("button", { name: "Edit", exact: true })), true);

    await button.focus();
    await page.keyboard.press("Enter");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focusName(), "Plain text…");
    const folder = join(app.serve.sandbox, "group-keys");
    mkdirSync(folder);
    const seen = app.dialogs.seen.length;
    app.dialogs.answers.push(folder, null);
    await page.keyboard.press("Enter");
    const done = await messageAfter(seen);
    assert.equal(done.message, "Exported 1 conversation for Keys.");
    assert.deepEqual(readdirSync(folder), ["Anna Berg.txt"]);
    await lastSaid(done.message);
    await page.waitForFunction(() => document.activeElement?.textContent?.startsWith("Export all ▾"));
  });
});
