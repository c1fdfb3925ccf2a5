// Groups in Chromium against the real backend (qv-dev serve) with two devices' archives, one of
// them encrypted and locked: the group chip assigns, takes out and makes a group; the group view
// gathers a group across both devices behind its unlock panel, searches both archives, exports
// every conversation as CSV and text, and edits and deletes the group. The tests share one
// backend and run in order: the view's tests use the device the earlier one unlocked.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launch } from "./harness.mjs";
import { ANNA, LOCKED_ARCHIVE, ONLY_LOCKED, PLAIN, PLAIN_ARCHIVE, acrossGroup, startGroupsApp } from "./groups_app.mjs";
import { SIZES, screenChecks } from "./screen_checks.mjs";

// Where Export once covered the chip: between the minimum and the default window.
const HEADER_SIZES = [...SIZES, { name: "narrow", width: 900, height: 700 }];

const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { rolldown } = require("rolldown");

let chromium;
let app;
let page;
let exportModel;
before(async () => {
  chromium = await launch();
  app = await startGroupsApp(chromium.browser);
  page = app.page;
  // The transcript functions as one script for the page, so the expected files are made with the
  // browser's own locale and time zone.
  const bundle = await rolldown({ input: new URL("../../web/src/screens/exports/exportModel.ts", import.meta.url).pathname });
  const { output } = await bundle.generate({ format: "iife", name: "__qvExportModel" });
  exportModel = `var process = { env: { NODE_ENV: "production" } };\n${output[0].code}\nwindow.__qvExportModel = __qvExportModel;`;
});
after(async () => {
  await app?.close();
  await chromium?.close();
});

const sidebarGroup = (name) => page.locator("aside .qv-group-row", { hasText: name });
const requests = (cmd) => app.invoked.filter((m) => m.cmd === cmd).map((m) => m.args);
const groupNamed = async (name) => (await app.ok("list_groups", {})).find((g) => g.name === name);
// Waits for the next message dialog after `seen` dialogs and answers it.
const messageAfter = async (seen) => {
  for (let i = 0; i < 600; i++) {
    const d = app.dialogs.seen.slice(seen).find((m) => m.cmd === "plugin:dialog|message");
    if (d) return d.args;
    await page.waitForTimeout(50);
  }
  throw new Error("no message dialog");
};

describe("the group chip", () => {
  test("puts a conversation in a new group, moves a group chat in and out, and names a blank group itself", async () => {
    await page.locator(`[data-backup-id="${PLAIN_ARCHIVE}"]`).click();
    const anna = app.chatId(PLAIN, [ANNA]);
    await page.locator(`.qv-chatlist [data-chat-id="${anna}"]`).click();
    const chip = page.locator(".qv-pane-header .qv-group-chip");
    await chip.filter({ hasText: "＋ Group" }).waitFor();
    assert.equal(await chip.getAttribute("title"), "Assign this conversation to a group");

    // "Add & assign" with a name and an emoji.
    await chip.click();
    const menu = page.getByRole("menu", { name: "Group of this conversation" });
    // "＋ New group…" opens the creation form in a dialog of its own.
    const creation = page.getByRole("dialog", { name: "New group" });
    await menu.getByText("No groups yet.").waitFor();
    const screens = screenChecks(page);
    await screens.check("the group chip's menu");
    await menu.getByRole("menuitem", { name: "＋ New group…" }).click();
    await creation.getByPlaceholder("Name (optional, defaults to Group)").fill("Friends");
    await creation.getByRole("button", { name: "Emoji", exact: true }).click();
    await creation.getByPlaceholder("Emoji: blank uses the color").fill("🎉");
    await screens.check("the group chip's new-group form");
    await creation.getByRole("button", { name: "Add & assign" }).click();
    await chip.filter({ hasText: "Friends" }).waitFor();
    assert.equal(await chip.getAttribute("title"), "Group: Friends");
    await sidebarGroup("Friends").waitFor();
    await screens.check("a conversation in a group", { sizes: HEADER_SIZES });
    // The sidebar's heading reads as written; the header's buttons take the sidebar's type size.
    assert.equal(await page.locator("aside .qv-side-heading").innerText(), "Groups");
    const fontSizes = await page.evaluate(() =>
      [".qv-nav-backup", ".qv-nav-refresh", "aside .qv-group-row"].map((s) => getComputedStyle(document.querySelector(s)).fontSize),
    );
    assert.deepEqual(fontSizes.slice(0, 2), [fontSizes[2], fontSizes[2]]);
    const friends = await groupNamed("Friends");
    assert.equal(friends.icon, "🎉");
    assert.deepEqual(requests("create_group").at(-1), { name: "Friends", color: "#FF3B30", icon: "🎉", note: null });
    assert.deepEqual(requests("assign_chat").at(-1), { handles: [ANNA], groupGuid: null, groupId: friends.id, deviceUdid: PLAIN });

    // A group chat with Anna in it belongs to no group until its guid is assigned.
    const familyId = app.expects[PLAIN].conversations.find((c) => c.display_name === "Family 👪").representative;
    const family = (await app.ok("list_chats", { udid: PLAIN_ARCHIVE })).find((c) => c.id === familyId);
    await page.locator(`.qv-chatlist [data-chat-id="${familyId}"]`).click();
    await page.locator(".qv-pane-title", { hasText: "Family 👪" }).waitFor();
    await chip.filter({ hasText: "＋ Group" }).waitFor();
    await page.locator('.qv-messages[data-revealed="true"]').waitFor({ timeout: 15000 });
    await screens.check("a group chat outside any group", { sizes: HEADER_SIZES });
    await chip.click();
    await menu.getByRole("menuitem", { name: "Friends" }).click();
    await chip.filter({ hasText: "Friends" }).waitFor();
    assert.deepEqual(requests("assign_chat").at(-1), { handles: [], groupGuid: family.guid, groupId: friends.id, deviceUdid: PLAIN });
    assert.deepEqual((await groupNamed("Friends")).group_guids, [family.guid]);

    // The current group carries the check mark; clicking it takes the chat out again.
    await chip.click();
    const current = menu.locator('[role="menuitem"][title="Remove this conversation from Friends"]');
    assert.equal(await current.locator(".qv-chip-menu-name").innerText(), "Friends");
    await current.locator(".qv-chip-check", { hasText: "✓" }).waitFor();
    await menu.getByRole("menuitem", { name: "Remove from Friends" }).waitFor();
    await current.click();
    await chip.filter({ hasText: "＋ Group" }).waitFor();
    assert.deepEqual((await groupNamed("Friends")).group_guids, []);

    // Back at Anna: "Remove from Friends", then "Add & assign" without a name.
    await page.locator(`.qv-chatlist [data-chat-id="${anna}"]`).click();
    await chip.filter({ hasText: "Friends" }).waitFor();
    await chip.click();
    await menu.getByRole("menuitem", { name: "Remove from Friends" }).click();
    await chip.filter({ hasText: "＋ Group" }).waitFor();
    assert.deepEqual((await groupNamed("Friends")).handles, []);
    await chip.click();
    await menu.getByRole("menuitem", { name: "＋ New group…" }).click();
    await creation.getByPlaceholder("Name (optional, defaults to Group)").press("Enter");
    await chip.filter({ hasText: "Group 1" }).waitFor();
    assert.deepEqual(requests("create_group").at(-1), { name: "", color: "#FF3B30", icon: null, note: null });
    assert.deepEqual((await groupNamed("Group 1")).handles, [ANNA]);
    await sidebarGroup("Group 1").waitFor();
    screens.assertClean();
  });
});

describe("the group view", () => {
  test("a group across two devices: the unlock panel first, a wrong password, then both devices' conversations", async () => {
    await acrossGroup(app);
    await page.reload();
    await sidebarGroup("Across").click();
    const view = page.locator(".qv-groupview");
    await view.locator(".qv-group-status", { hasText: "Locked: enter the backup password to view · Both phones" }).waitFor();
    await view.locator(".qv-group-locked", { hasText: "Locked" }).waitFor();
    const panel = view.locator(".qv-group-right");
    await panel.getByRole("heading", { name: "Encrypted Backup", exact: true }).waitFor();
    await panel
      .getByText("This group's conversations are in an encrypted backup. Enter the backup password you set on your iOS device to open it.")
      .waitFor();
    await panel.getByText("you won't be asked again for this device until you quit").waitFor();
    const screens = screenChecks(page);
    await screens.check("the group's unlock panel");
    const exportAll = view.getByRole("button", { name: "Export all ▾" });
    assert.equal(await exportAll.isDisabled(), true);
    assert.equal(await exportAll.getAttribute("title"), "Unlock every device first: exports never include a partial group");
    assert.equal(await view.getByPlaceholder("Search this group").count(), 0);

    // A wrong password reads "That password didn't work." under the field and keeps what was typed.
    const field = panel.getByPlaceholder("Backup password");
    await field.fill("not it");
    await panel.getByRole("button", { name: "Unlock", exact: true }).click();
    await panel.locator(".qv-error", { hasText: "That password didn't work." }).waitFor();
    assert.equal(await panel.locator(".qv-error").innerText(), "That password didn't work.");
    assert.equal(await field.inputValue(), "not it");

    await field.fill(app.password);
    await panel.getByRole("button", { name: "Unlock", exact: true }).click();
    await view.locator(".qv-group-status", { hasText: "2 conversations · Both phones" }).waitFor();
    const rows = view.locator(".qv-group-list .qv-chatrow");
    assert.deepEqual(
      await rows.evaluateAll((r) => r.map((b) => [b.dataset.backupId, b.querySelector(".qv-chatrow-title").textContent])),
      [
        [PLAIN_ARCHIVE, "Anna Berg"],
        [LOCKED_ARCHIVE, "+1 (200) 100-0000"],
      ],
    );
    await panel.getByText("Select a conversation").waitFor();

    // A row opens its conversation in a single-conversation archive browser, chip included.
    await rows.nth(1).click();
    await panel.locator(".qv-pane-title", { hasText: "+1 (200) 100-0000" }).waitFor();
    await panel.locator(".qv-group-chip", { hasText: "Across" }).waitFor();
    assert.equal(await panel.locator(".qv-chatlist").count(), 0);
    await page.locator('.qv-messages[data-revealed="true"]').waitFor({ timeout: 15000 });
    await screens.check("the group view with a conversation");
    screens.assertClean();

    // The pane border: measured from the view's left edge, clamped to 220..640, remembered.
    const pane = view.locator(".qv-group-pane");
    const left = (await view.boundingBox()).x;
    const border = await view.locator(".qv-drag").boundingBox();
    await page.mouse.move(border.x + border.width / 2, border.y + 300);
    await page.mouse.down();
    await page.mouse.move(left + 100, 300);
    assert.equal((await pane.boundingBox()).width, 220);
    await page.mouse.move(left + 900, 300);
    assert.equal((await pane.boundingBox()).width, 640);
    await page.mouse.move(left + 360, 300);
    await page.mouse.up();
    assert.equal((await pane.boundingBox()).width, 360);
    assert.equal(await page.evaluate(() => localStorage.getItem("qv.groupPaneWidth")), "360");
  });

  test("searching the group asks both archives for live messages of its chats and lists the hits newest first", async () => {
    const view = page.locator(".qv-groupview");
    const chats = (await app.ok("group_conversations", { groupId: (await groupNamed("Across")).id })).conversations;
    const ids = Object.fromEntries(chats.map((c) => [c.backup_id, [c.chat.id]]));
    const expected = [];
    for (const [udid, chatIds] of Object.entries(ids)) {
      for (const h of await app.ok("search_messages", { udid, query: "see", filters: { chat_ids: chatIds, include_deleted: false } })) {
        expected.push({ ...h, udid });
      }
    }
    expected.sort((a, b) => (b.date_ms ?? 0) - (a.date_ms ?? 0));
    assert.ok(new Set(expected.map((h) => h.udid)).size === 2, "both archives hold a hit");

    const before = requests("search_messages").length;
    await view.getByPlaceholder("Search this group").fill("see");
    const hits = view.locator(".qv-hits .qv-hit");
    await page.waitForFunction((n) => document.querySelectorAll(".qv-groupview .qv-hits .qv-hit").length === n, expected.length);
    const sent = requests("search_messages").slice(before);
    assert.deepEqual(
      sent.map((a) => [a.udid, a.query, a.filters]).sort(),
      Object.entries(ids)
        .map(([udid, chatIds]) => [udid, "see", { chat_ids: chatIds, include_deleted: false }])
        .sort(),
    );
    const snippets = await hits.locator(".qv-hit-text").allInnerTexts();
    assert.equal(snippets.length, expected.length);
    assert.ok(snippets.every((s) => /see/i.test(s)));
    assert.deepEqual(await hits.locator(".qv-hit-title").allInnerTexts(), expected.map((h) => (h.udid === PLAIN_ARCHIVE ? "Anna Berg" : "+1 (200) 100-0000")));
    // Anna's row matches no title or preview: only the message hits list her.
    assert.equal(await view.locator(".qv-group-list .qv-chatrow").count(), 0);

    // Choosing Anna's hit opens her conversation at that message, the query in bold.
    const annaHit = expected.find((h) => h.udid === PLAIN_ARCHIVE);
    await hits.filter({ hasText: "Anna Berg" }).click();
    const panel = view.locator(".qv-group-right");
    await panel.locator(".qv-pane-title", { hasText: "Anna Berg" }).waitFor();
    await panel.locator(`.qv-messages [data-message-id="${annaHit.message_id}"] b`, { hasText: "see" }).waitFor({ timeout: 15000 });
  });

  test("Export all writes one CSV and one text file per conversation, live messages only, with each backup's contacts", async () => {
    const view = page.locator(".qv-groupview");
    await page.evaluate(exportModel);
    const chats = (await app.ok("group_conversations", { groupId: (await groupNamed("Across")).id })).conversations;
    const expected = await page.evaluate(async (list) => {
      const ask = async (cmd, args) => {
        const envelope = await window.webkit.messageHandlers.qv.postMessage({ cmd, args });
        if (!envelope.ok) throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`);
        return envelope.value;
      };
      const M = window.__qvExportModel;
      const out = [];
      for (const c of list) {
        const all = await ask("list_messages", { udid: c.backup_id, chatId: c.chat.id });
        const contacts = await ask("list_contacts", { udid: c.backup_id });
        const kept = all.filter((m) => !m.is_deleted);
        out.push({
          csv: M.csvTranscript(kept, contacts),
          txt: M.textTranscript(kept, contacts),
          deleted: all.filter((m) => m.is_deleted && m.text).map((m) => m.text),
        });
      }
      return out;
    }, chats);
    const names = ["Anna Berg", "+1 (200) 100-0000"];
    assert.ok(expected[0].deleted.length > 0, "Anna's conversation has deleted messages");

    for (const [kind, item] of [
      ["csv", "CSV…"],
      ["txt", "Plain text…"],
    ]) {
      const folder = join(app.serve.sandbox, `export-${kind}`);
      mkdirSync(folder);
      const seen = app.dialogs.seen.length;
      app.dialogs.answers.push(folder, null);
      await view.getByRole("button", { name: "Export all ▾" }).click();
      await page.getByRole("menu", { name: "Export all conversations" }).getByRole("menuitem", { name: item }).click();
      const done = await messageAfter(seen);
      const ask = app.dialogs.seen[seen];
      assert.deepEqual([ask.cmd, ask.args.directory, ask.args.title], ["plugin:dialog|open", true, "Export Across"]);
      assert.deepEqual([done.title, done.message], ["Export complete", "Exported 2 conversations for Across."]);
      assert.deepEqual(readdirSync(folder).sort(), names.map((n) => `${n}.${kind}`).sort());
      for (const [i, name] of names.entries()) {
        const written = readFileSync(join(folder, `${name}.${kind}`), "utf8");
        assert.equal(written, expected[i][kind], `${name}.${kind}`);
        for (const gone of expected[i].deleted) assert.ok(!written.includes(gone), `deleted "${gone}" left out`);
      }
    }
    const anna = readFileSync(join(app.serve.sandbox, "export-csv", "Anna Berg.csv"), "utf8").split("\r\n");
    assert.equal(anna[0], '"Date","From","Text","Attachments"');
    assert.ok(anna.some((row) => row.includes('"Anna Berg (+15551234567)","Great 😀 see you there"')));
  });

  test("the chip of the open conversation takes it out of the group, and the view follows", async () => {
    const view = page.locator(".qv-groupview");
    const panel = view.locator(".qv-group-right");
    // Anna's conversation is open since the search test.
    await panel.locator(".qv-pane-title", { hasText: "Anna Berg" }).waitFor();
    await panel.locator(".qv-group-chip", { hasText: "Across" }).click();
    await panel.getByRole("menuitem", { name: "Remove from Across" }).click();
    await view.locator(".qv-group-status", { hasText: "1 conversation · Both phones" }).waitFor();
    await panel.getByText("Select a conversation").waitFor();
    await view.getByPlaceholder("Search this group").fill("");
    await view.locator(".qv-group-list .qv-chatrow").first().waitFor();
    assert.deepEqual(await view.locator(".qv-group-list .qv-chatrow").evaluateAll((r) => r.map((b) => b.dataset.backupId)), [LOCKED_ARCHIVE]);
    assert.deepEqual((await groupNamed("Across")).handles, [ONLY_LOCKED]);
  });

  test("Edit renames and recolours the group; Delete asks first and Cancel keeps it", async () => {
    const view = page.locator(".qv-groupview");
    await view.getByRole("button", { name: "Edit", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Edit Across" });
    const name = dialog.getByPlaceholder("Group name");
    assert.equal(await name.evaluate((el) => el === document.activeElement), true);
    assert.equal(await dialog.locator(".qv-edit-heading").innerText(), "Edit group");
    const screens = screenChecks(page);
    await screens.check("the edit-group dialog");
    screens.assertClean();
    await name.fill("Across devices");
    await dialog.getByRole("radio", { name: "Green" }).click();
    await dialog.locator(".qv-group-preview b", { hasText: "Across devices" }).waitFor();
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    await sidebarGroup("Across devices").waitFor();
    await view.locator(".qv-group-title h2", { hasText: "Across devices" }).waitFor();
    const saved = await groupNamed("Across devices");
    assert.deepEqual([saved.color, saved.icon, saved.note, saved.handles], ["#34C759", "", "Both phones", [ONLY_LOCKED]]);

    const seen = app.dialogs.seen.length;
    app.dialogs.answers.push(false);
    await view.getByRole("button", { name: "Delete", exact: true }).click();
    for (let i = 0; i < 200 && app.dialogs.seen.length === seen; i++) await page.waitForTimeout(25);
    const ask = app.dialogs.seen[seen];
    assert.equal(ask.cmd, "plugin:dialog|confirm");
    assert.deepEqual(
      [ask.args.message, ask.args.title, ask.args.kind, ask.args.okLabel, ask.args.cancelLabel],
      [
        'Delete the group "Across devices"? This removes the group and its tags. Your conversations and archives are not touched.',
        "Delete group",
        "warning",
        "Delete",
        "Cancel",
      ],
    );
    assert.ok(await groupNamed("Across devices"));
    await view.waitFor();

    app.dialogs.answers.push(true);
    await view.getByRole("button", { name: "Delete", exact: true }).click();
    await sidebarGroup("Across devices").waitFor({ state: "detached" });
    await view.waitFor({ state: "detached" });
    assert.equal(await groupNamed("Across devices"), undefined);
  });
});
