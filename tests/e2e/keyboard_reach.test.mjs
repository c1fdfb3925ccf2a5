// What a keyboard or screen-reader user meets in Chromium against qv-dev serve: the message pane
// is a labelled scroll region in the tab order that the page keys scroll; the three pane
// dividers are window splitters moved by the arrows; the edit-group colours are one radio group
// moved by the arrows; the "All" chip says that it is on; a search is read out as the list then
// stands. The tests share one backend and run in order.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { location } from "./fixtures.mjs";
import { launch } from "./harness.mjs";
import { startApp } from "./main_app.mjs";

const DEV = "BIDIDEV";
const ANNA = "+15551234567";

let chromium;
let app;
let page;
let e;
before(async () => {
  chromium = await launch();
  app = await startApp(chromium.browser, {
    prepare: (sandbox) => {
      e = location(sandbox).backup(DEV, "--scenario", "bidi");
    },
    setup: [["create_group", { name: "Alpha", color: "#FF3B30", icon: null, note: null }]],
  });
  page = app.page;
  // Every text the polite status regions take, in order.
  await app.context.addInitScript(() => {
    window.__said = [];
    let last = "";
    new MutationObserver(() => {
      const region = [...document.querySelectorAll('[role="status"][aria-live="polite"]')].find((r) => r.textContent !== "");
      const text = region?.textContent ?? "";
      if (text !== "" && text !== last) window.__said.push(text);
      last = text;
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.reload();
  await page.locator(`button[data-backup-id="${DEV}"]`).click();
  await page.locator(".qv-chatlist [role=option]").first().waitFor();
});
after(async () => {
  await app?.close();
  await chromium?.close();
});

const chatWith = (handles) => e.conversations.find((c) => JSON.stringify(c.participants) === JSON.stringify(handles)).representative;
const active = () => page.evaluate(() => {
  const a = document.activeElement;
  return { tag: a.tagName.toLowerCase(), cls: a.className, label: a.getAttribute("aria-label") ?? a.textContent.trim().slice(0, 40) };
});
const lastSaid = (text) =>
  page.waitForFunction((t) => window.__said.at(-1) === t, text, { timeout: 30000 }).catch(async (err) => {
    throw new Error(`${err.message}: said ${JSON.stringify(await page.evaluate(() => window.__said))}`);
  });

async function openChat(chatId) {
  await page.locator(`[data-chat-id="${chatId}"]`).click();
  await page.locator('.qv-messages[data-revealed="true"]').waitFor({ timeout: 15000 });
}

describe("from the keyboard", () => {
  test("the message pane is a labelled region in the tab order, before its links, and the page keys scroll it", async () => {
    // Anna's conversation holds links and is taller than the pane.
    await openChat(chatWith([ANNA]));
    const pane = page.locator(".qv-messages");
    assert.equal(await pane.getAttribute("role"), "region");
    assert.equal(await pane.getAttribute("aria-label"), "Messages with Anna Berg");
    await page.getByRole("button", { name: "Print", exact: true }).focus();
    let reached = false;
    for (let i = 0; i < 30 && !reached; i++) {
      await page.keyboard.press("Tab");
      const inPane = await pane.evaluate((el) => el.contains(document.activeElement));
      if (!inPane) continue;
      assert.equal(await pane.evaluate((el) => document.activeElement === el), true, `Tab goes into the pane's links first: ${JSON.stringify(await active())}`);
      reached = true;
    }
    assert.ok(reached, "Tab reaches the message pane");
    const top = () => pane.evaluate((el) => el.scrollTop);
    const bottom = await pane.evaluate((el) => el.scrollHeight - el.clientHeight);
    assert.ok(bottom > 300, `the conversation is taller than the pane (${bottom})`);
    await page.waitForFunction(() => {
      const el = document.querySelector(".qv-messages");
      return el.scrollHeight - el.clientHeight - el.scrollTop < 2;
    });
    const keys = [
      ["PageUp", (before, after) => after < before - 100],
      ["ArrowUp", (before, after) => after < before && after > before - 100],
      ["Home", (_, after) => after === 0],
      ["PageDown", (before, after) => after > before + 100],
      ["End", (_, after) => Math.abs(after - bottom) < 2],
    ];
    for (const [key, moved] of keys) {
      const was = await top();
      await page.keyboard.press(key);
      await page.waitForFunction(([w]) => document.querySelector(".qv-messages").scrollTop !== w, [was], { timeout: 5000 }).catch(() => {});
      // Smooth scrolling ends where the key sent it.
      let now = await top();
      for (let settled = false; !settled; ) {
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const next = await top();
        settled = next === now;
        now = next;
      }
      assert.ok(moved(was, now), `${key} scrolls the pane from ${was} (now ${now})`);
      assert.equal(await pane.evaluate((el) => document.activeElement === el), true, `${key} keeps the focus in the pane`);
    }
  });

  test("each pane divider is a splitter: focusable, with its width as its value, moved by the arrows, Home and End", async () => {
    const group = (await app.invoke("list_groups")).value.find((g) => g.name === "Alpha");
    const dividers = [
      ["Resize the sidebar", "aside.qv-sidebar", 200, 520, async () => {}],
      ["Resize the chat list", ".qv-chatlist-column", 220, 640, async () => {}],
      [
        "Resize the group's list",
        ".qv-group-pane",
        220,
        640,
        async () => {
          await page.locator("aside .qv-group-row", { hasText: "Alpha" }).click();
          await page.locator(`[data-group-id="${group.id}"] .qv-group-pane`).waitFor();
        },
      ],
    ];
    for (const [name, paneSelector, min, max, show] of dividers) {
      await show();
      const divider = page.getByRole("separator", { name });
      const pane = page.locator(paneSelector);
      const width = async () => (await pane.boundingBox()).width;
      const value = async () => Number(await divider.getAttribute("aria-valuenow"));
      assert.equal(await divider.getAttribute("aria-valuemin"), String(min), name);
      assert.equal(await divider.getAttribute("aria-valuemax"), String(max), name);
      assert.equal(await divider.getAttribute("aria-controls"), await pane.getAttribute("id"), name);
      await divider.focus();
      assert.equal(await divider.evaluate((el) => document.activeElement === el), true, `${name} takes the focus`);
      const start = await value();
      assert.ok(Math.abs(start - (await width())) <= 1, `${name}: its value is the pane's width`);
      const steps = [
        ["ArrowRight", start + 10],
        ["ArrowLeft", start],
        ["Shift+ArrowLeft", Math.max(min, start - 50)],
        ["Home", min],
        ["End", max],
        ["ArrowRight", max],
      ];
      for (const [key, want] of steps) {
        await page.keyboard.press(key);
        await page.waitForFunction(([el, w]) => el.getAttribute("aria-valuenow") === String(w), [await divider.elementHandle(), want]);
        // The sidebar and the chat list shrink to leave the conversation room at 1280 pixels.
        if (want <= 400) assert.ok(Math.abs((await width()) - want) <= 1, `${name} after ${key}: the pane is ${want} wide (${await width()})`);
      }
      // Back to about where it was, for the tests after this one.
      await page.keyboard.press("Home");
      for (let w = min; w + 5 < start; w += 10) await page.keyboard.press("ArrowRight");
    }
  });

  test("the edit-group colours are one tab stop and the arrows choose the next and the previous", async () => {
    await page.getByRole("button", { name: "Edit", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Edit Alpha" });
    await dialog.waitFor();
    const radios = dialog.getByRole("radiogroup", { name: "Group color" }).getByRole("radio");
    const checked = () => dialog.locator('[role=radio][aria-checked="true"]').getAttribute("aria-label");
    const stops = () => radios.evaluateAll((rs) => rs.filter((r) => r.tabIndex >= 0).map((r) => r.getAttribute("aria-label")));
    const first = await radios.first().getAttribute("aria-label");
    const last = await radios.last().getAttribute("aria-label");
    const second = await radios.nth(1).getAttribute("aria-label");
    assert.equal(await checked(), first);
    assert.deepEqual(await stops(), [first]);
    await dialog.getByRole("textbox", { name: "Note" }).focus();
    // From the note the next stops are the two marker buttons, then the chosen colour.
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), first);
    const moves = [
      ["ArrowRight", second],
      ["ArrowLeft", first],
      ["ArrowUp", last],
      ["ArrowDown", first],
    ];
    for (const [key, want] of moves) {
      await page.keyboard.press(key);
      assert.equal(await checked(), want, key);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), want, `${key} moves the focus`);
      assert.deepEqual(await stops(), [want], `${key}: one tab stop`);
    }
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Custom color", "Tab leaves the swatches");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  });

  test("the All chip says whether it is on", async () => {
    await page.locator(`button[data-backup-id="${DEV}"]`).click();
    await page.locator(".qv-chatlist [role=option]").first().waitFor();
    const all = page.locator(".qv-chips .qv-chip", { hasText: "All" });
    const deleted = page.locator(".qv-chips .qv-chip", { hasText: "Deleted" });
    const states = [
      [null, "true", "false"],
      [deleted, "false", "true"],
      [all, "true", "false"],
    ];
    for (const [click, allPressed, deletedPressed] of states) {
      if (click) await click.click();
      assert.equal(await all.getAttribute("aria-pressed"), allPressed);
      assert.equal(await deleted.getAttribute("aria-pressed"), deletedPressed);
    }
  });

  test("a search is read out as the list then stands", async () => {
    const field = page.getByRole("searchbox", { name: "Search conversations and messages" });
    const filters = { chat_id: null, from_ms: null, to_ms: null, content: null, include_deleted: false };
    // The conversations with Anna Berg among their people, in list order; no message holds her name.
    const annas = e.conversations
      .filter((c) => c.has_live_messages && c.participants.some((h) => h === ANNA || h === "anna@example.com"))
      .map((c) => c.representative);
    const cases = [
      ["Berg", `${annas.length} conversations found, no messages.`],
      ["no such words anywhere", "No matches."],
    ];
    for (const [query, spoken] of cases) {
      const hits = await app.invoke("search_messages", { udid: DEV, query, filters });
      assert.deepEqual(hits.value, [], query);
      await field.fill(query);
      await lastSaid(spoken);
      const shown = await page.locator(".qv-chatlist-scroll").innerText();
      const rows = await page.locator(".qv-chatlist [role=option]").evaluateAll((rs) => rs.map((r) => Number(r.dataset.chatId)));
      if (spoken === "No matches.") {
        assert.match(shown, /No matches\./);
        assert.deepEqual(rows, []);
      } else {
        assert.doesNotMatch(shown, /No matches\./);
        assert.deepEqual(rows, annas, "Anna's conversations are listed");
      }
    }
    await field.fill("");
  });
});
