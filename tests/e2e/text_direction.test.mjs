// Right-to-left, mixed-direction and very long texts in Chromium against qv-dev serve, on the
// fixture's "bidi" backup (Arabic and Hebrew conversations, a contact of 202 characters): every
// bubble, chat row, search snippet and title reads in the direction of its own text, with its
// end (a sentence's stop, a cut line's ellipsis) where that direction ends; sent bubbles stay at
// the right. At the minimum window size a conversation's title keeps its line, a long name is one
// line, and an archive's time is never split. Screenshots go to build/screenshots/direction/.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { location } from "./fixtures.mjs";
import { launch, openApp, startServe } from "./harness.mjs";
import { screenChecks } from "./screen_checks.mjs";

const ROOT = new URL("../..", import.meta.url).pathname;
const SHOTS = join(ROOT, "build/screenshots/direction");
const DEV = "BIDIDEV";
// An archive of this year (its row shows no year, so "Feb 5, 10:02" fits a narrow line and
// "AM" would not), at 10:02 AM in UTC.
const STAMP = `${new Date().getUTCFullYear()}-02-05_100200`;
const ARCHIVE = `${DEV}@${STAMP}`;
const SIZES = [
  { name: "minimum", width: 780, height: 650 },
  { name: "default", width: 1280, height: 800 },
];

let serve;
let chromium;
let e;
before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  serve = await startServe((sandbox) => {
    const loc = location(sandbox);
    e = loc.backup(DEV, "--scenario", "bidi");
    loc.snapshot(DEV, STAMP);
  });
  chromium = await launch();
});
after(async () => {
  await chromium?.close();
  await serve?.stop();
});

const chatWith = (handle) => e.conversations.find((c) => JSON.stringify(c.participants) === JSON.stringify([handle])).representative;
const NOUR = "+15550107001";
const YAEL = "+15550107002";
const LONG = "+15550107003";
const ANNA = "+15551234567";
const message = (label) => e.messages.find((m) => m.label === label);

async function open(size = SIZES[1]) {
  const { context, page } = await openApp(chromium.browser, serve, { viewport: { width: size.width, height: size.height }, timezoneId: "UTC" });
  await context.addInitScript(() => localStorage.setItem("qv.onboarded", "1"));
  await page.goto(serve.url);
  await page.locator(`button[data-backup-id="${ARCHIVE}"]`).click();
  await page.locator(".qv-chatlist [role=option]").first().waitFor();
  return { context, page };
}

async function openChat(page, handle) {
  await page.locator(`[data-chat-id="${chatWith(handle)}"]`).click();
  await page.locator('.qv-messages[data-revealed="true"]').waitFor({ timeout: 15000 });
}

const bubble = (page, label) => page.locator(`[data-message-id="${message(label).id}"] .qv-bubble`);
const direction = (locator) => locator.evaluate((el) => getComputedStyle(el).direction);

describe("text in its own direction", () => {
  test("bubbles, chat rows, the conversation's title and its participants take the direction of their text", async () => {
    const { context, page } = await open();
    try {
      const row = (handle, part) => page.locator(`[data-chat-id="${chatWith(handle)}"] .qv-chatrow-${part}`);
      const rows = [
        ["Nour's title", row(NOUR, "title"), "rtl"],
        ["Nour's preview", row(NOUR, "preview"), "rtl"],
        ["Yael's title", row(YAEL, "title"), "rtl"],
        ["Yael's preview", row(YAEL, "preview"), "rtl"],
        ["the long name's title", row(LONG, "title"), "ltr"],
        ["Anna's title", row(ANNA, "title"), "ltr"],
      ];
      for (const [what, el, want] of rows) assert.equal(await direction(el), want, what);
      const chats = [
        [NOUR, [["ar-question", "rtl"], ["ar-sent-stop", "rtl"], ["ar-paragraph", "rtl"], ["ar-mixed", "rtl"]], "rtl"],
        [YAEL, [["he-first", "rtl"], ["en-with-he", "ltr"], ["he-with-en", "rtl"], ["emoji-flags", "ltr"]], "rtl"],
        [LONG, [["long-first", "ltr"]], "ltr"],
      ];
      for (const [handle, bubbles, title] of chats) {
        await openChat(page, handle);
        for (const [label, want] of bubbles) assert.equal(await direction(bubble(page, label)), want, label);
        assert.equal(await direction(page.locator(".qv-pane-title")), title, `${handle}: the pane's title`);
        assert.equal(await direction(page.locator(".qv-participant-name")), title, `${handle}: the participant's name`);
      }
    } finally {
      await context.close();
    }
  });

  test("a right-to-left sentence ends at its left and its lines start at the right; sent bubbles stay at the right", async () => {
    const { context, page } = await open();
    const screens = screenChecks(page);
    try {
      await openChat(page, NOUR);
      for (const size of SIZES) {
        await page.setViewportSize(size);
        // The stop after the last word, and the first word, of a sent and a received sentence.
        for (const label of ["ar-sent-stop", "ar-last"]) {
          const m = await bubble(page, label).evaluate((el) => {
            const text = el.firstChild;
            const rect = (from, to) => {
              const r = document.createRange();
              r.setStart(text, from);
              r.setEnd(text, to);
              return r.getBoundingClientRect();
            };
            const s = text.textContent;
            const b = el.getBoundingClientRect();
            const cs = getComputedStyle(el);
            return { stop: rect(s.length - 1, s.length), first: rect(0, s.indexOf(" ")), left: b.left + parseFloat(cs.paddingLeft) };
          });
          assert.ok(m.stop.right <= m.first.left + 0.5, `${size.name} ${label}: the stop lies left of the first word (${JSON.stringify(m)})`);
          assert.ok(Math.abs(m.stop.left - m.left) <= 1.5, `${size.name} ${label}: the stop ends the line at the bubble's left (${JSON.stringify(m)})`);
        }
        // Every line of the wrapped paragraph starts at the bubble's right.
        const lines = await bubble(page, "ar-paragraph").evaluate((el) => {
          const r = document.createRange();
          r.selectNodeContents(el);
          const byLine = new Map();
          for (const q of r.getClientRects()) {
            const key = Math.round(q.top + q.height / 2);
            byLine.set(key, Math.max(byLine.get(key) ?? -Infinity, q.right));
          }
          const b = el.getBoundingClientRect();
          return { rights: [...byLine.values()], right: b.right - parseFloat(getComputedStyle(el).paddingRight) };
        });
        assert.ok(lines.rights.length >= 2, `${size.name}: the paragraph wraps (${JSON.stringify(lines)})`);
        for (const r of lines.rights) assert.ok(Math.abs(r - lines.right) <= 1.5, `${size.name}: a line starts at the right (${JSON.stringify(lines)})`);
        // Sent bubbles at the right edge of the message area, received ones at its left.
        const sides = await page.evaluate((ids) => {
          const area = document.querySelector(".qv-messages");
          const a = area.getBoundingClientRect();
          const cs = getComputedStyle(area);
          const box = (id) => document.querySelector(`[data-message-id="${id}"] .qv-bubble`).getBoundingClientRect();
          return {
            left: a.left + parseFloat(cs.paddingLeft),
            right: a.left + area.clientWidth - parseFloat(cs.paddingRight),
            sent: box(ids.sent).right,
            received: box(ids.received).left,
          };
        }, { sent: message("ar-sent-stop").id, received: message("ar-question").id });
        assert.ok(Math.abs(sides.sent - sides.right) <= 1, `${size.name}: the sent bubble is at the right (${JSON.stringify(sides)})`);
        assert.ok(Math.abs(sides.received - sides.left) <= 1, `${size.name}: the received bubble is at the left (${JSON.stringify(sides)})`);
      }
      await page.setViewportSize(SIZES[0]);
      await page.screenshot({ path: join(SHOTS, "arabic-minimum.png") });
      await screens.check("an Arabic conversation");
      screens.assertClean();
    } finally {
      await context.close();
    }
  });

  test("a search hit shows its match, with the snippet in the direction of its text", async () => {
    const { context, page } = await open();
    try {
      const field = page.getByRole("searchbox", { name: "Search conversations and messages" });
      const cases = [
        ["שלום", "he-snippet", "rtl"],
        ["spare", "long-message", "ltr"],
      ];
      for (const [query, label, want] of cases) {
        await field.fill(query);
        const hit = page.locator(".qv-hit", { has: page.locator(`b`, { hasText: query }) });
        await hit.first().waitFor();
        assert.ok(message(label).text.indexOf(query) > 28, `${label}: the match lies past the snippet's first 28 characters`);
        for (const size of SIZES) {
          await page.setViewportSize(size);
          const m = await hit.first().locator(".qv-hit-text").evaluate((el) => {
            const box = el.getBoundingClientRect();
            const match = el.querySelector("b").getBoundingClientRect();
            const before = el.querySelector(".qv-snip-before")?.getBoundingClientRect() ?? null;
            return { dir: getComputedStyle(el).direction, box: [box.left, box.right], match: [match.left, match.right], before: before && [before.left, before.right] };
          });
          const where = `${size.name} ${query}: ${JSON.stringify(m)}`;
          assert.equal(m.dir, want, where);
          assert.ok(m.match[0] >= m.box[0] - 0.5 && m.match[1] <= m.box[1] + 0.5, `the match is in view, ${where}`);
          // The words before the match stand on its reading side: at its right in a right-to-left line.
          assert.ok(m.before !== null, where);
          if (want === "rtl") assert.ok(m.before[0] >= m.match[1] - 0.5, `the context before is right of the match, ${where}`);
          else assert.ok(m.before[1] <= m.match[0] + 0.5, `the context before is left of the match, ${where}`);
        }
        await page.setViewportSize(SIZES[1]);
      }
      await page.setViewportSize(SIZES[0]);
      await field.fill("שלום");
      await page.locator(".qv-hit b").first().waitFor();
      await page.screenshot({ path: join(SHOTS, "hebrew-search-minimum.png") });
    } finally {
      await context.close();
    }
  });

  test("at the minimum size the title keeps a line of its own, a long name is one line, and an archive's time is whole", async () => {
    const { context, page } = await open(SIZES[0]);
    try {
      const header = async () =>
        page.evaluate(() => {
          const box = (el) => {
            const r = el.getBoundingClientRect();
            return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
          };
          const head = document.querySelector(".qv-pane-header");
          const title = head.querySelector(".qv-pane-title");
          const controls = [...head.querySelectorAll("button")].map(box);
          const pill = document.querySelector(".qv-participant");
          const name = pill.lastElementChild;
          return {
            head: box(head),
            title: box(title),
            whole: title.scrollWidth <= title.clientWidth,
            ellipsis: getComputedStyle(title).textOverflow,
            controls,
            pill: { ...box(pill), name: box(name), fontSize: parseFloat(getComputedStyle(name).fontSize), body: box(document.querySelector(".qv-details-body")) },
          };
        });
      const overlaps = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
      // Every check is made; what fails is reported together.
      const problems = [];
      const expect = (ok, what) => ok || problems.push(what);
      for (const size of SIZES) {
        await page.setViewportSize(size);
        for (const handle of [NOUR, LONG]) {
          await openChat(page, handle);
          const h = await header();
          const where = `${size.name} ${handle}: ${JSON.stringify(h)}`;
          if (handle === NOUR) expect(h.whole, `the short title is cut, ${where}`);
          else expect(h.title.width >= 0.5 * h.head.width, `the long title has less than half the bar, ${where}`);
          expect(h.ellipsis === "ellipsis", `the title is cut without an ellipsis, ${where}`);
          for (const c of h.controls) {
            expect(!overlaps(c, h.title), `a button lies on the title, ${where}`);
            expect(c.left >= h.head.left && c.right <= h.head.right && c.bottom <= h.head.bottom + 0.5, `a button leaves the bar, ${where}`);
          }
          // One line (two would be at least twice the font size high), inside the details.
          expect(h.pill.name.bottom - h.pill.name.top < 2 * h.pill.fontSize, `the participant takes several lines, ${where}`);
          expect(h.pill.right <= h.pill.body.right + 0.5, `the participant leaves the details, ${where}`);
        }
      }
      await page.setViewportSize(SIZES[0]);
      await page.screenshot({ path: join(SHOTS, "long-name-minimum.png") });

      // The selected archive row, with its buttons beside it, at the narrowest sidebar.
      const archive = page.locator(`[data-archive-id="${ARCHIVE}"]`);
      const time = await archive.locator(".qv-row-main").evaluate((el) => {
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const at = n.textContent.indexOf("10:02");
          if (at < 0) continue;
          const r = document.createRange();
          r.setStart(n, at);
          r.setEnd(n, n.textContent.indexOf("AM") + 2);
          return { text: el.textContent, tops: [...r.getClientRects()].filter((q) => q.width > 0).map((q) => Math.round(q.top)) };
        }
        return { text: el.textContent, tops: [] };
      });
      expect(time.tops.length > 0 && time.tops.every((t) => t === time.tops[0]), `the archive's time is split: ${JSON.stringify(time)}`);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
