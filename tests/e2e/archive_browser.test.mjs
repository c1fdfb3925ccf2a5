// The archive browser on generated backups through qv-dev serve in Chromium: chat list rows,
// chips and keyboard, the persisted column width, the unlock sequence, a 20,000-message
// conversation with its window, and every attachment kind drawn.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { location } from "./fixtures.mjs";
import { launch, openApp, startServe } from "./harness.mjs";
import { screenChecks } from "./screen_checks.mjs";

const SNAPSHOT = "PLAINDEV@2023-01-02_030405";
const PROFILES = ["ios6", "ios10", "ios14", "ios18"];

let serve;
let chromium;
let expects;
before(async () => {
  serve = await startServe((sandbox) => {
    const loc = location(sandbox);
    loc.backup("PLAINDEV", "--scenario", "modern");
    loc.snapshot("PLAINDEV", "2023-01-02_030405");
    loc.backup("ENCDEV", "--scenario", "encrypted");
    loc.backup("LONGDEV", "--scenario", "modern", "--messages", "20000", "--bulk-chats", "1");
    for (const p of PROFILES) loc.backup(`${p.toUpperCase()}DEV`, "--scenario", "modern", "--profile", p);
    expects = loc.expects;
  });
  chromium = await launch();
});
after(async () => {
  await chromium?.close();
  await serve?.stop();
});

async function openBackup(page, id) {
  await page.goto(serve.url);
  await page.locator(`[data-backup-id="${id}"]`).click();
}

const rowIds = (page) =>
  page.locator('[role=listbox][aria-label=Conversations] [role=option]').evaluateAll((rows) => rows.map((r) => Number(r.dataset.chatId)));
const listedIds = (e) => e.conversations.filter((c) => c.has_live_messages).map((c) => c.representative);
const revealed = (page) => page.locator('.qv-messages[data-revealed="true"]').waitFor({ timeout: 15000 });

describe("chat list", () => {
  test("rows, titles, chips, search, footer and keyboard", async () => {
    const { context, page } = await openApp(chromium.browser, serve);
    await openBackup(page, "PLAINDEV");
    const e = expects.PLAINDEV;
    await page.locator("[role=option]").first().waitFor();
    assert.deepEqual(await rowIds(page), listedIds(e));
    const screens = screenChecks(page);
    await page.locator(".qv-stats").waitFor();
    await screens.check("the chat list");
    screens.assertClean();

    const title = (id) => page.locator(`[data-chat-id="${id}"] .qv-chatrow-title`).textContent();
    const byParticipants = (ps) => e.conversations.find((c) => JSON.stringify(c.participants) === JSON.stringify(ps)).representative;
    assert.equal(await title(byParticipants(["+15551234567"])), "Anna Berg");
    assert.equal(await title(e.conversations.find((c) => c.display_name === "Family 👪").representative), "Family 👪");
    assert.equal(await title(e.conversations.find((c) => c.is_group && !c.display_name).representative), "Anna Berg +2");
    assert.equal(await title(byParticipants([])), "Unknown");
    assert.equal(await title(byParticipants(["123456"])), "123456");
    assert.equal(await title(byParticipants(["+15550002222"])), "+1 (555) 000-2222");

    // Chips: "All" on; "Deleted" narrows to conversations with deleted messages, and back.
    const all = page.getByRole("button", { name: "All", exact: true });
    assert.match(await all.getAttribute("class"), /qv-chip-on/);
    await page.getByRole("button", { name: "Deleted" }).click();
    assert.deepEqual(await rowIds(page), e.conversations.filter((c) => c.deleted_count > 0).map((c) => c.representative));
    assert.equal(await page.getByRole("button", { name: "Deleted" }).getAttribute("title"), "Stop filtering to deleted messages");
    await all.click();
    assert.deepEqual(await rowIds(page), listedIds(e));

    // The search field filters rows by title, handle and preview.
    await page.getByRole("searchbox", { name: "Search conversations and messages" }).fill("FAMILY");
    assert.equal((await rowIds(page)).length, 1);
    await page.getByText("Chats", { exact: true }).waitFor();
    await page.getByRole("searchbox").fill("zzzz-nothing");
    await page.locator(".qv-chatlist-scroll").getByText("No matches.").waitFor();
    await page.getByRole("searchbox").fill("");

    const footer = await page.locator(".qv-stats").innerText();
    assert.ok(footer.includes(`${e.stats.chat_count.toLocaleString("en-US")} conversations · ${e.stats.message_count.toLocaleString("en-US")} messages`), footer);
    assert.ok(footer.includes(`${e.stats.attachment_count.toLocaleString("en-US")} attachments`), footer);

    // Keyboard: one row in the tab order; arrows stop at the ends; Home/End; Enter selects.
    const ids = listedIds(e);
    assert.equal(await page.locator('[role=option][tabindex="0"]').count(), 1);
    await page.locator(`[data-chat-id="${ids[0]}"]`).focus();
    const focused = () => page.evaluate(() => Number(document.activeElement?.dataset.chatId));
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(), ids[0]);
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), ids[1]);
    await page.keyboard.press("End");
    assert.equal(await focused(), ids[ids.length - 1]);
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), ids[ids.length - 1]);
    await page.keyboard.press("Home");
    assert.equal(await focused(), ids[0]);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    assert.equal(await page.locator(`[data-chat-id="${ids[1]}"]`).getAttribute("aria-selected"), "true");
    assert.equal(await page.locator('[role=option][tabindex="0"]').getAttribute("data-chat-id"), String(ids[1]));
    await revealed(page);
    await context.close();
  });

  test("the column width follows the drag, is clamped, and survives a reload", async () => {
    const { context, page } = await openApp(chromium.browser, serve);
    await openBackup(page, "PLAINDEV");
    const column = page.locator(".qv-chatlist-column");
    await column.waitFor();
    const width = async () => (await column.boundingBox()).width;
    assert.equal(await width(), 288);
    const left = (await page.locator(".qv-columns").boundingBox()).x;
    const drag = async (x) => {
      const h = await page.locator(".qv-drag").boundingBox();
      await page.mouse.move(h.x + h.width / 2, h.y + 100);
      await page.mouse.down();
      assert.equal(await page.evaluate(() => document.body.style.cursor), "col-resize");
      await page.mouse.move(x, h.y + 150, { steps: 4 });
      await page.mouse.up();
      assert.equal(await page.evaluate(() => document.body.style.cursor), "");
    };
    await drag(left + 400);
    assert.equal(await width(), 400);
    assert.equal(await page.evaluate(() => localStorage.getItem("qv.chatListWidth")), "400");
    await openBackup(page, "PLAINDEV");
    assert.equal(await width(), 400);
    await drag(left + 5000);
    assert.equal(await width(), 640);
    await drag(left + 10);
    assert.equal(await width(), 220);
    for (const [stored, want] of [["100", 220], ["abc", 288], ["9999", 640]]) {
      await page.evaluate((v) => localStorage.setItem("qv.chatListWidth", v), stored);
      await openBackup(page, "PLAINDEV");
      await column.waitFor();
      assert.equal(await width(), want, `stored ${stored}`);
    }
    await context.close();
  });

  test("an archive snapshot opens with the same conversations", async () => {
    const { context, page } = await openApp(chromium.browser, serve);
    await page.goto(serve.url);
    const item = page.locator(`[data-backup-id="${SNAPSHOT}"]`);
    assert.ok((await item.innerText()).includes("Jan 2, 2023, 3:04 AM"), await item.innerText());
    await item.click();
    await page.locator("[role=option]").first().waitFor();
    assert.deepEqual(await rowIds(page), listedIds(expects.PLAINDEV));
    await context.close();
  });

  test("every sms.db profile lists its conversations and opens one", async () => {
    const { context, page } = await openApp(chromium.browser, serve);
    for (const p of PROFILES) {
      const udid = `${p.toUpperCase()}DEV`;
      await openBackup(page, udid);
      await page.locator("[role=option]").first().waitFor();
      const ids = listedIds(expects[udid]);
      assert.deepEqual(await rowIds(page), ids, p);
      const busiest = expects[udid].conversations.filter((c) => c.has_live_messages).sort((a, b) => b.message_count - a.message_count)[0];
      await page.locator(`[data-chat-id="${busiest.representative}"]`).click();
      await revealed(page);
      assert.ok((await page.locator(".qv-messages [data-message-id]").count()) > 10, p);
    }
    await context.close();
  });
});

describe("unlocking", () => {
  test("overlay, form, a wrong password, then the conversations and the statistics", async () => {
    const { context, page } = await openApp(chromium.browser, serve);
    await context.addInitScript(() => {
      window.__overlays = [];
      new MutationObserver(() => {
        const label = document.querySelector("[role=alertdialog]")?.getAttribute("aria-label") ?? null;
        if (window.__overlays[window.__overlays.length - 1] !== label) window.__overlays.push(label);
      }).observe(document, { subtree: true, childList: true, attributes: true });
    });
    await openBackup(page, "ENCDEV");
    await page.getByRole("heading", { name: "Encrypted Backup" }).waitFor();
    const screens = screenChecks(page);
    await screens.check("the unlock form");
    const field = page.getByPlaceholder("Backup password");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("placeholder")), "Backup password");
    const unlock = page.getByRole("button", { name: "Unlock", exact: true });
    assert.equal(await unlock.isDisabled(), true);
    assert.equal(await page.locator(".qv-stats").count(), 0);
    await field.fill("not-the-password");
    await unlock.click();
    await page.locator(".qv-unlock .qv-error").waitFor();
    assert.equal(await field.inputValue(), "not-the-password");
    await screens.check("the unlock form with its error");
    screens.assertClean();
    await field.fill(expects.ENCDEV.password);
    await field.press("Enter");
    await page.locator("[role=option]").first().waitFor();
    assert.deepEqual(await rowIds(page), listedIds(expects.ENCDEV));
    // The statistics are asked again once the backup is open.
    await page.locator(".qv-stats").waitFor();
    await page.locator("[role=alertdialog]").waitFor({ state: "detached" });
    const seen = (await page.evaluate(() => window.__overlays)).filter((l) => l !== null);
    // At the start until the first answer; then the unlock, straight into the reload.
    assert.equal(seen[0], "Opening your messages…", JSON.stringify(seen));
    const last = seen.lastIndexOf("Unlocking & decrypting…");
    assert.ok(last > 0 && seen[last + 1] === "Opening your messages…", JSON.stringify(seen));
    // A conversation of the unlocked backup opens with its attachments.
    await page.locator(`[data-chat-id="${listedIds(expects.ENCDEV).at(-2)}"]`).click();
    await revealed(page);
    await context.close();
  });
});

describe("a long conversation", () => {
  test("20,000 messages open with 300 in the document; earlier ones join without moving the view", async () => {
    const { context, page } = await openApp(chromium.browser, serve);
    await openBackup(page, "LONGDEV");
    const chatId = expects.LONGDEV.bulk.first_chat_id;
    const row = page.locator(`[data-chat-id="${chatId}"]`);
    await row.waitFor();
    const timeline = await page.evaluate(async (id) => {
      const handler = window.webkit.messageHandlers.qv;
      const post = handler.postMessage;
      const answers = {};
      handler.postMessage = async (m) => {
        const value = await post(m);
        answers[m.cmd] = Math.max(answers[m.cmd] ?? 0, performance.now());
        return value;
      };
      // The main thread's long tasks, by when they began.
      const busy = [];
      const tasks = new PerformanceObserver((l) => busy.push(...l.getEntries()));
      tasks.observe({ entryTypes: ["longtask"] });
      const t0 = performance.now();
      let drawn;
      document.querySelector(`[data-chat-id="${id}"]`).click();
      for (;;) {
        drawn ??= document.querySelector(".qv-messages") ? performance.now() : undefined;
        if (document.querySelector('.qv-messages[data-revealed="true"]')) {
          const open = performance.now() - t0;
          tasks.disconnect();
          const at = (k) => (answers[k] === undefined ? "-" : (answers[k] - t0).toFixed(0));
          // The message list's own request: when the backend's answer began and ended arriving.
          const wire = performance
            .getEntriesByType("resource")
            .filter((e) => e.name.endsWith("/__qv/invoke") && e.startTime >= t0)
            .sort((a, b) => b.transferSize - a.transferSize)[0];
          return {
            open,
            messages: at("list_messages"),
            answerStarted: wire ? (wire.responseStart - t0).toFixed(0) : "-",
            answerReceived: wire ? (wire.responseEnd - t0).toFixed(0) : "-",
            bytes: wire?.transferSize ?? 0,
            drawn: (drawn - t0).toFixed(0),
            previews: at("fetch_link_preview"),
            longest: Math.max(0, ...busy.map((e) => e.duration)).toFixed(0),
          };
        }
        await new Promise((r) => requestAnimationFrame(r));
      }
    }, chatId);
    console.log(
      `# the 20,000-message conversation opened in ${timeline.open.toFixed(0)} ms (browser timeline, click to ` +
        `revealed): list_messages answer began arriving at ${timeline.answerStarted} ms, ended at ` +
        `${timeline.answerReceived} ms (${(timeline.bytes / 1e6).toFixed(1)} MB), parsed by ${timeline.messages} ms; ` +
        `the view drawn at ${timeline.drawn} ms; the last link preview at ${timeline.previews} ms; ` +
        `longest main-thread task ${timeline.longest} ms`,
    );
    const bubbles = () => page.locator(".qv-messages [data-message-id]").count();
    assert.equal(await bubbles(), 300);
    const atBottom = await page.locator(".qv-messages").evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    assert.ok(atBottom <= 1, `scrolled to the bottom (${atBottom})`);
    for (const want of [600, 900]) {
      await page.locator(".qv-messages").evaluate((el) => (el.scrollTop = 0));
      const before = await page.evaluate(() => {
        const area = document.querySelector(".qv-messages").getBoundingClientRect();
        const first = [...document.querySelectorAll(".qv-messages [data-message-id]")].find((el) => el.getBoundingClientRect().top >= area.top);
        return { id: first.dataset.messageId, top: first.getBoundingClientRect().top };
      });
      await page.getByRole("button", { name: "Load earlier messages" }).click();
      const moved = await page.evaluate((b) => document.querySelector(`[data-message-id="${b.id}"]`).getBoundingClientRect().top - b.top, before);
      assert.ok(Math.abs(moved) <= 1, `the view moved ${moved} px`);
      assert.equal(await bubbles(), want);
    }
    await context.close();
  });
});

describe("attachments", () => {
  test("every kind is drawn; the lightbox, the contact card and the deleted run", async () => {
    const { context, page } = await openApp(chromium.browser, serve);
    await openBackup(page, "PLAINDEV");
    const anna = expects.PLAINDEV.conversations.find((c) => JSON.stringify(c.participants) === '["+15551234567"]').representative;
    await page.locator(`[data-chat-id="${anna}"]`).click();
    await revealed(page);
    const screens = screenChecks(page);
    await screens.check("a conversation with every attachment kind");

    // Images: every one drawn decoded; HEIC, which Chromium cannot decode, is a file chip.
    const images = await page.locator("img.qv-inline-image").evaluateAll((els) => els.map((i) => [i.alt, i.complete && i.naturalWidth > 0]));
    assert.ok(images.length >= 6, JSON.stringify(images));
    assert.ok(images.every(([, ok]) => ok), JSON.stringify(images));
    const chip = (text) => page.locator(".qv-file-chip", { hasText: text });
    assert.equal(await chip("IMG_0003.HEIC").count(), 1);
    assert.ok((await chip("IMG_0003.HEIC").innerText()).startsWith("🖼"));
    assert.equal(await chip("IMG_0003.HEIC").getByRole("button", { name: "Save" }).count(), 1);
    // Files that are not in the backup.
    assert.ok((await page.locator(".qv-file-chip", { hasText: "(not in backup)" }).count()) >= 3);
    // PDF with its size; a plug-in payload tried as an image ends as a chip with the image icon.
    assert.match(await chip("Menu.pdf").innerText(), /^📄\s*Menu\.pdf\s*\(\d+ KB\)\s*Save$/);
    assert.ok((await chip("F00D-link.PluginPayloadAttachment").innerText()).startsWith("🖼"));

    // Video through the media server: metadata loads from its loopback URL.
    const videos = page.locator("video.qv-video");
    assert.equal(await videos.count(), 2);
    for (const src of await videos.evaluateAll((v) => v.map((el) => el.src))) assert.ok(src.startsWith(serve.media), src);
    await page.waitForFunction(() => [...document.querySelectorAll("video.qv-video")].every((v) => v.readyState >= 1 && v.duration > 0));
    // And it plays: the position moves on.
    await page.locator("video.qv-video").first().evaluate((v) => ((v.muted = true), v.play()));
    await page.waitForFunction(() => document.querySelector("video.qv-video").currentTime > 0.3);

    // Audio: the M4A plays in the compact player with its duration; CAF and AMR, which
    // Chromium cannot play, end as the static chip after one retry from the data URL.
    const players = page.locator(".qv-audio");
    assert.ok((await players.count()) >= 1);
    assert.match(await players.first().locator(".qv-audio-time").innerText(), /^\d+:\d\d$/);
    assert.equal(await players.first().getByRole("button", { name: "Play audio message" }).count(), 1);
    assert.equal((await players.count()) + (await page.locator(".qv-audio-failed").count()), 3);

    // vCards: a contact with its number, and a shared location.
    const vcards = await page.locator(".qv-vcard").allInnerTexts();
    assert.ok(vcards.some((t) => t.includes("👤") && t.includes("Anna Berg")), JSON.stringify(vcards));
    assert.ok(vcards.some((t) => t.includes("📍") && t.includes("Open in Maps")), JSON.stringify(vcards));

    // Reactions as chips; day headers.
    assert.ok((await page.locator(".qv-reaction").count()) > 0);
    assert.ok((await page.locator(".qv-day-header").count()) > 0);

    // The lightbox opens from an image; a click on the image keeps it; Escape closes it.
    await page.locator(".qv-image-button").first().click();
    const full = page.getByRole("img", { name: "Attachment (full size)" });
    await full.waitFor();
    await full.click();
    assert.equal(await full.count(), 1);
    await screens.check("the lightbox");
    await page.keyboard.press("Escape");
    await full.waitFor({ state: "detached" });

    // The contact card of a participant.
    await page.getByRole("button", { name: "Anna Berg", exact: false }).first().click();
    const card = page.getByRole("dialog", { name: "Contact card for Anna Berg" });
    await card.waitFor();
    assert.ok((await card.innerText()).includes("+1 (555) 123-4567"));
    await screens.check("the contact card");
    await card.getByRole("button", { name: "Close" }).click();
    await card.waitFor({ state: "detached" });

    // The kind filter from the details panel, and back.
    await page.locator(".qv-details").getByRole("button", { name: /video/ }).click();
    await page.getByText(/^Showing 2 messages with videos/).waitFor();
    await page.getByRole("button", { name: "Show all messages" }).click();

    // Deleted on the device: the conversation stays selected and shows its deleted run.
    await page.getByRole("button", { name: "Deleted" }).click();
    await page.getByText("Showing messages deleted on device, kept in this archive").waitFor();
    await page.locator(".qv-deleted-run", { hasText: "Deleted on iPhone" }).waitFor();
    assert.equal(await page.locator(".qv-messages [data-message-id]").count(), expects.PLAINDEV.conversations.find((c) => c.representative === anna).deleted_count);
    await screens.check("the messages deleted on the device");
    screens.assertClean();
    await context.close();
  });
});
