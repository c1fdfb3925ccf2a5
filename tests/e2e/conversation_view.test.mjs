// The conversation view as a user sees it, in Chromium against qv-dev serve on a generated
// backup: sent bubbles on the right and received ones on the left (after the avatar column in a
// group chat), a small gap after the same sender and a larger one between senders, rows that are
// no buttons, and the palette's bubble colours, at the default and the minimum window size in
// both appearances (screenshots in build/screenshots/conversation/). Then an audio message
// retried from its data URL under the page's own content-security policy, photo hits whose text
// is only the attachment mark, and the birthday on the contact card.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { location } from "./fixtures.mjs";
import { launch, openApp, startServe } from "./harness.mjs";

const ROOT = new URL("../..", import.meta.url).pathname;
const SHOTS = join(ROOT, "build/screenshots/conversation");
// The main window's size at creation and its minimum.
const SIZES = [
  { width: 1300, height: 860 },
  { width: 780, height: 650 },
];
// The "classic" palette's bubble colours, and its dark overrides of the received ones.
const COLOURS = {
  light: { sentBg: "rgb(46, 127, 247)", sentFg: "rgb(255, 255, 255)", recvBg: "rgb(229, 229, 234)", recvFg: "rgb(0, 0, 0)" },
  dark: { sentBg: "rgb(46, 127, 247)", sentFg: "rgb(255, 255, 255)", recvBg: "rgb(64, 64, 64)", recvFg: "rgb(255, 255, 255)" },
};
const NEAR = 2;

let serve;
let chromium;
let e;
before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  serve = await startServe((sandbox) => {
    const loc = location(sandbox);
    e = loc.backup("PLAINDEV", "--scenario", "modern");
  });
  chromium = await launch();
});
after(async () => {
  await chromium?.close();
  await serve?.stop();
});

const text = (id) => e.messages.find((m) => m.id === id).text;
const fromMe = (id) => e.messages.find((m) => m.id === id).is_from_me;
const chatOf = (pred) => e.conversations.find(pred).representative;
const anna = () => chatOf((c) => JSON.stringify(c.participants) === '["+15551234567"]');
const family = () => chatOf((c) => c.display_name === "Family 👪");

async function open(options = {}) {
  const { context, page } = await openApp(chromium.browser, serve, { viewport: options.viewport });
  await context.addInitScript((theme) => {
    localStorage.setItem("qv.onboarded", "1");
    localStorage.setItem("qv.theme", theme);
  }, options.theme ?? "light");
  return { context, page };
}

async function openChat(page, chatId) {
  if (!(await page.locator("[data-backup-id=PLAINDEV]").count())) await page.goto(serve.url);
  await page.locator("[data-backup-id=PLAINDEV]").click();
  await page.locator(`[data-chat-id="${chatId}"]`).click();
  await page.locator('.qv-messages[data-revealed="true"]').waitFor({ timeout: 15000 });
}

// Where the message area's content box lies, and for each message its row, bubble, avatar and
// name boxes with the styles that matter.
function measure(page, ids) {
  return page.evaluate((ids) => {
    const area = document.querySelector(".qv-messages");
    const a = area.getBoundingClientRect();
    const cs = getComputedStyle(area);
    const left = a.left + area.clientLeft + parseFloat(cs.paddingLeft);
    const right = a.left + area.clientLeft + area.clientWidth - parseFloat(cs.paddingRight);
    const box = (el) => {
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
    };
    const rows = {};
    for (const id of ids) {
      const row = document.querySelector(`.qv-messages [data-message-id="${id}"]`);
      const bubble = row.querySelector(".qv-bubble");
      rows[id] = {
        row: box(row),
        bubble: box(bubble),
        avatar: box(row.querySelector(".qv-avatar")),
        name: box(row.querySelector(".qv-sender")),
        bg: getComputedStyle(bubble).backgroundColor,
        fg: getComputedStyle(bubble).color,
      };
    }
    return { pane: { left, right, width: right - left }, viewport: window.innerWidth, rows };
  }, ids);
}

// Each message row's cursor, and its background while the pointer is over it.
async function rowsAreNoButtons(page, id, where) {
  const row = page.locator(`.qv-messages [data-message-id="${id}"]`);
  await row.locator(".qv-bubble").hover();
  const [cursor, background] = await row.evaluate((r) => [getComputedStyle(r).cursor, getComputedStyle(r).backgroundColor]);
  assert.equal(cursor, "auto", `${where}: message ${id} shows the ${cursor} cursor`);
  assert.equal(background, "rgba(0, 0, 0, 0)", `${where}: message ${id} is banded on hover`);
  const pointers = await page.locator(".qv-messages [data-message-id]").evaluateAll((rs) => rs.filter((r) => getComputedStyle(r).cursor === "pointer").length);
  assert.equal(pointers, 0, `${where}: rows with a pointer cursor`);
}

function checkSides(g, ids, where, colours) {
  for (const id of ids) {
    const { bubble, bg, fg } = g.rows[id];
    const at = `${where}: message ${id} (${JSON.stringify(text(id))})`;
    assert.ok(bubble.width <= 0.75 * g.pane.width + 1, `${at} is ${bubble.width} px wide in a ${g.pane.width} px pane`);
    if (fromMe(id)) {
      assert.ok(Math.abs(g.pane.right - bubble.right) <= NEAR, `${at}: sent, its right edge at ${bubble.right}, the pane's at ${g.pane.right}`);
      assert.deepEqual([bg, fg], [colours.sentBg, colours.sentFg], `${at}: sent colours`);
    } else {
      assert.deepEqual([bg, fg], [colours.recvBg, colours.recvFg], `${at}: received colours`);
    }
  }
}

describe("sides, avatars and gaps", () => {
  for (const viewport of SIZES) {
    for (const theme of ["light", "dark"]) {
      const where = `${viewport.width}×${viewport.height} ${theme}`;
      test(where, async () => {
        const { context, page } = await open({ viewport, theme });
        await page.goto(serve.url);
        const colours = COLOURS[theme];

        // One-to-one: Anna's messages alternate with ours; 12 and 13 are both hers.
        await openChat(page, anna());
        // Where her messages and ours alternate.
        await page.locator('.qv-messages [data-message-id="4"]').evaluate((el) => el.scrollIntoView({ block: "center" }));
        await page.screenshot({ path: join(SHOTS, `one-to-one-${viewport.width}x${viewport.height}-${theme}.png`) });
        const one = [1, 2, 3, 4, 11, 12, 13];
        const g = await measure(page, one);
        checkSides(g, one, where, colours);
        for (const id of one.filter((i) => !fromMe(i))) {
          const b = g.rows[id].bubble;
          assert.ok(Math.abs(b.left - g.pane.left) <= NEAR, `${where}: received ${id} starts at ${b.left}, the pane at ${g.pane.left}`);
          assert.equal(g.rows[id].avatar, null, `${where}: no avatar column in a one-to-one chat`);
        }
        const same = g.rows[13].bubble.top - g.rows[12].bubble.bottom;
        const between = g.rows[12].bubble.top - g.rows[11].bubble.bottom;
        assert.ok(same >= 0 && same <= 4, `${where}: ${same} px after a same-sender message`);
        assert.ok(between >= 8 && between - same >= 6, `${where}: ${between} px between senders, ${same} px within`);
        await rowsAreNoButtons(page, 1, where);

        // Group: three senders then us; each received row has the 28 px avatar at the pane's
        // left, the name and the bubble beside it.
        await openChat(page, family());
        await page.screenshot({ path: join(SHOTS, `group-${viewport.width}x${viewport.height}-${theme}.png`) });
        const grp = [60, 61, 63];
        const h = await measure(page, grp);
        checkSides(h, grp, where, colours);
        for (const id of grp.filter((i) => !fromMe(i))) {
          const { avatar, bubble, name } = h.rows[id];
          const at = `${where}: group message ${id}`;
          assert.ok(avatar, `${at} has its sender's avatar`);
          assert.ok(Math.abs(avatar.left - h.pane.left) <= NEAR, `${at}: avatar at ${avatar.left}, the pane at ${h.pane.left}`);
          assert.deepEqual([avatar.width, avatar.height], [28, 28], `${at}: avatar size`);
          assert.ok(bubble.left >= avatar.right && bubble.left - avatar.right <= 8, `${at}: bubble at ${bubble.left}, avatar ends at ${avatar.right}`);
          assert.ok(avatar.top < bubble.bottom && avatar.bottom > bubble.top, `${at}: the avatar beside the bubble, not above it`);
          assert.ok(name && name.left >= avatar.right && name.bottom <= bubble.top + 0.5, `${at}: the name above the bubble, right of the avatar`);
        }
        assert.equal(h.rows[63].avatar, null, `${where}: no avatar for our own message`);
        await rowsAreNoButtons(page, 60, where);
        await context.close();
      });
    }
  }
});

describe("attachments and contacts", () => {
  test("an audio message the media server cannot give plays from its data URL, inside the page's policy", async () => {
    const { context, page } = await open();
    // Nothing listens there: every local-file URL fails, as one the web view cannot play would.
    await context.addInitScript(() => {
      window.__qvMediaBase = "http://127.0.0.1:9/";
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (ev) => window.__violations.push(`${ev.violatedDirective} ${ev.blockedURI}`));
    });
    const logs = [];
    page.on("console", (m) => logs.push(m.text()));
    await page.goto(serve.url);
    await openChat(page, anna());
    // The M4A plays once retried (CAF and AMR, which Chromium cannot decode, end as chips).
    const player = page.locator(".qv-audio").first();
    await player.waitFor({ timeout: 15000 });
    const audio = player.locator("audio");
    assert.ok((await audio.getAttribute("src")).startsWith("data:"), "retried from its data URL");
    assert.match(await player.locator(".qv-audio-time").innerText(), /^\d+:\d\d$/);
    await audio.evaluate((a) => ((a.muted = true), a.play()));
    await page.waitForFunction(() => document.querySelector(".qv-audio audio").currentTime > 0.2);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(logs.filter((t) => /Content.Security.Policy/i.test(t)), []);
    await context.close();
  });

  test("the contact card shows the birthday as a date", async () => {
    const { context, page } = await open();
    await page.goto(serve.url);
    await openChat(page, anna());
    // Stored as seconds since 2001-01-01 UTC: -312379200 is noon of 7 February 1991 (date -u).
    await page.locator(".qv-details").getByRole("button", { name: "Anna Berg" }).click();
    const card = page.getByRole("dialog", { name: "Contact card for Anna Berg" });
    await card.waitFor();
    const birthday = card.locator(".qv-card-section", { has: page.getByRole("heading", { name: "Birthday" }) });
    assert.deepEqual(await birthday.locator(".qv-card-value").allInnerTexts(), ["February 7, 1991"]);
    await context.close();
  });

  test("photo hits whose text is only the attachment mark read \"Attachment\"", async () => {
    const { context, page } = await open();
    await page.goto(serve.url);
    await page.locator("[data-backup-id=PLAINDEV]").click();
    await page.getByRole("button", { name: "Search filters" }).click();
    await page.getByRole("button", { name: "Photos", exact: true }).click();
    await page.locator(".qv-hit").first().waitFor();
    const hits = await page.evaluate(async () => {
      const r = await window.webkit.messageHandlers.qv.postMessage({
        cmd: "search_messages",
        args: { udid: "PLAINDEV", query: "", filters: { chat_id: null, from_ms: null, to_ms: null, content: "photos", include_deleted: false } },
      });
      return r.value;
    });
    await page.waitForFunction((n) => document.querySelectorAll(".qv-hit").length === n, hits.length);
    const lines = await page.locator(".qv-hit .qv-hit-text").allInnerTexts();
    const blank = (id) => text(id) === null || text(id).replaceAll("\uFFFC", "").trim() === "";
    assert.ok(hits.some((h) => blank(h.message_id)), "the backup has photo messages without text");
    hits.forEach((h, i) => {
      if (blank(h.message_id)) assert.equal(lines[i], "Attachment", `hit ${h.message_id} (${JSON.stringify(text(h.message_id))})`);
      else assert.notEqual(lines[i], "Attachment", `hit ${h.message_id}`);
    });
    await context.close();
  });
});
