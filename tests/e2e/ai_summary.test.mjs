// AI summaries in Chromium against qv-dev serve, whose backend streams from a fake
// summarisation service on loopback: a summary streaming in and reset, stored and back after a
// reload with its collapsed state; a second summary interrupting the first; a cancelled run; the
// service refusing (401, 429) or dropping the stream. Screenshots of the dialog and the streaming
// panel, light and dark, go to build/screenshots/.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { after, before, test } from "node:test";
import { startFakeAi } from "./fake_ai_service.mjs";
import { location } from "./fixtures.mjs";
import { launch, openApp, startServe } from "./harness.mjs";

const DEV = "AIDEV";
const KEY = "e2e-service-key";
const SHOTS = new URL("../../build/screenshots/", import.meta.url).pathname;

let ai;
let serve;
let chromium;
let expects;
before(async () => {
  ai = await startFakeAi({ key: KEY });
  serve = await startServe(
    (sandbox) => {
      const loc = location(sandbox);
      loc.backup(DEV, "--scenario", "modern");
      expects = loc.expects[DEV];
    },
    { env: { QUILLVAULT_AI_ORIGIN: ai.origin, QUILLVAULT_AI_KEY: KEY } },
  );
  chromium = await launch();
  mkdirSync(SHOTS, { recursive: true });
});
after(async () => {
  await chromium?.close();
  await serve?.stop();
  await ai?.close();
});

const chatWith = (text) => expects.conversations.find((c) => c.preview === text).representative;

async function backend(cmd, args = {}) {
  const r = await fetch(new URL("/__qv/invoke", serve.url), {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-QV-Token": serve.token },
    body: JSON.stringify({ cmd, args }),
  });
  return r.json();
}

async function openChat(page, chatId) {
  if (!(await page.locator(`[data-chat-id="${chatId}"]`).isVisible())) {
    await page.goto(serve.url);
    await page.locator(`[data-backup-id="${DEV}"]`).click();
  }
  await page.locator(`[data-chat-id="${chatId}"]`).click();
  await page.locator('.qv-messages[data-revealed="true"]').waitFor({ timeout: 15000 });
}

// The summarize dialog of the open conversation, through its estimate, to "Summarize".
async function summarize(page, { shot } = {}) {
  await page.locator(".qv-ai-pill").click();
  const dialog = page.getByRole("dialog", { name: "Summarize conversation" });
  await dialog.getByText(/^\(\d+ messages\)$/).waitFor();
  if (shot) await shotFaded(page, shot);
  await dialog.getByRole("button", { name: "Summarize" }).click();
  await dialog.waitFor({ state: "detached" });
}

// The dialog once it has faded in.
async function shotFaded(page, name) {
  await page.waitForFunction(() => getComputedStyle(document.querySelector(".qv-ai-dialog")).opacity === "1");
  await page.screenshot({ path: `${SHOTS}${name}` });
}

const panel = (page) => page.locator(".qv-ai-panel");
const panelText = (page) => page.locator(".qv-ai-text").evaluate((el) => el.firstChild?.nodeType === 3 ? el.firstChild.textContent : "");
const until = async (what, cond) => {
  for (let i = 0; i < 200; i++) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
};
// An event as the shell's transport delivers it.
const deliver = (page, payload) => page.evaluate((p) => window.__qvDeliver("ai-summary", JSON.stringify(p)), payload);

test("a summary streams in, resets, is stored, and comes back collapsed after a reload", async () => {
  const chat = chatWith("https://www.example.org/");
  const { context, page } = await openApp(chromium.browser, serve);
  await openChat(page, chat);
  const dialog = page.getByRole("dialog", { name: "Summarize conversation" });
  ai.script({ pieces: ["Anna and you ", "talked about lunch."], stall: true, then: ["They settled on Friday."] });
  await page.locator(".qv-ai-pill").click();
  await dialog.getByText(/^\(\d+ messages\)$/).waitFor();
  // The consent names the backend's provider; the conversation spans less than a day.
  const status = (await backend("ai_engine_status")).value;
  assert.ok((await dialog.innerText()).includes(`sent to ${status.provider_label} to generate`));
  await dialog.getByText(/^Summarizes the whole conversation, on \w{3} \d+, \d{4}\.$/).waitFor();
  assert.equal(await dialog.getByRole("button", { name: "All time" }).count(), 0);
  await dialog.getByRole("button", { name: "Summarize" }).click();

  await until("the streamed text", async () => (await panelText(page)) === "Anna and you talked about lunch.");
  assert.equal(await panel(page).getByRole("status", { name: "Summarizing…" }).count(), 1);
  assert.equal(await panel(page).getByRole("button", { name: "Regenerate" }).count(), 0);
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.classList.toggle("dark", t === "dark"), theme);
    await page.screenshot({ path: `${SHOTS}ai-streaming-${theme}.png` });
  }
  await page.evaluate(() => document.documentElement.classList.remove("dark"));

  // What the service received: the real request form with this conversation in it.
  const req = ai.requests.at(-1);
  assert.equal(req.headers["x-api-key"], KEY);
  assert.equal(req.headers["anthropic-version"], "2023-06-01");
  assert.equal(req.body.stream, true);
  assert.equal(req.body.model, "claude-haiku-4-5");
  assert.ok(req.body.messages[0].content.includes("https://www.example.org/"));

  // A reset empties the text; the next pieces start afresh.
  await deliver(page, { udid: DEV, chat_id: chat, reset: true });
  await until("the reset", async () => (await panelText(page)) === "");
  ai.release();
  await panel(page).getByRole("button", { name: "Copy" }).waitFor();
  assert.equal(await panelText(page), "They settled on Friday.");
  assert.match(await panel(page).innerText(), /generated \d{1,2}:\d{2}/);
  await until("the stored summary", async () => {
    const stored = (await backend("load_ai_summaries", { id: DEV })).value ?? [];
    return stored.some((s) => s.chat_id === chat && s.text === "They settled on Friday." && s.engine_label === status.provider_label && s.cloud);
  });

  // Collapsed, then a reload: the stored summary comes back with the header only.
  await panel(page).getByRole("button", { name: "Collapse" }).click();
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("qv.ai-collapsed"))), [`${DEV}:${chat}`]);
  await page.reload();
  await openChat(page, chat);
  await panel(page).getByRole("button", { name: "Expand" }).waitFor();
  assert.equal(await page.locator(".qv-ai-text").count(), 0);
  await page.locator(".qv-ai-pill").click();
  assert.equal(await panelText(page), "They settled on Friday.");
  assert.equal(await page.evaluate(() => localStorage.getItem("qv.ai-collapsed")), "[]");

  // Closed, it stays in the page; the button shows it again without a new run.
  const before = ai.requests.length;
  await panel(page).getByRole("button", { name: "Close summary" }).click();
  assert.equal(await panel(page).count(), 0);
  await page.locator(".qv-ai-pill").click();
  await panel(page).waitFor();
  assert.equal(ai.requests.length, before);
  await context.close();
});

test("a second summary interrupts the first, whose stream the backend stops", async () => {
  const first = chatWith("Thanks 🙏");
  const second = chatWith("Got it");
  const { context, page } = await openApp(chromium.browser, serve);
  await openChat(page, first);
  ai.script({ pieces: ["Ben thanked you"], stall: true, then: [" and never finished."] });
  await summarize(page, { shot: "ai-dialog-light.png" });
  await until("the first piece", async () => (await panelText(page)) === "Ben thanked you");
  const stalled = ai.requests.at(-1);

  await openChat(page, second);
  ai.script({ pieces: ["Anna ", "confirmed."] });
  await summarize(page);
  assert.equal(await stalled.abandoned, true);
  await panel(page).getByRole("button", { name: "Copy" }).waitFor();
  assert.equal(await panelText(page), "Anna confirmed.");

  await openChat(page, first);
  await panel(page).getByText("Interrupted by another summary. Regenerate to run it again.").waitFor();
  assert.equal(await panelText(page), "Ben thanked you");
  await panel(page).getByRole("button", { name: "Regenerate" }).waitFor();
  assert.equal(await panel(page).getByRole("button", { name: "Copy" }).count(), 0);

  // The dark dialog, opened again from Regenerate.
  await page.evaluate(() => document.documentElement.classList.add("dark"));
  await panel(page).getByRole("button", { name: "Regenerate" }).click();
  await page.getByRole("dialog", { name: "Summarize conversation" }).getByText(/^\(\d+ messages\)$/).waitFor();
  await shotFaded(page, "ai-dialog-dark.png");
  await page.keyboard.press("Escape");
  await context.close();
});

test("a cancelled run keeps what it streamed", async () => {
  const chat = chatWith("Gut, danke. Und dir?");
  const { context, page } = await openApp(chromium.browser, serve);
  await openChat(page, chat);
  ai.script({ pieces: ["Kept text"], stall: true, then: ["never sent"] });
  await summarize(page);
  await until("the first piece", async () => (await panelText(page)) === "Kept text");
  assert.equal((await backend("cancel_ai_summary")).ok, true);
  assert.equal(await ai.requests.at(-1).abandoned, true);
  assert.equal(await panelText(page), "Kept text");
  assert.equal(await panel(page).locator(".qv-ai-error").count(), 0);
  // Collapsed while running: the header alone, with the dots in it.
  await panel(page).getByRole("button", { name: "Collapse" }).click();
  assert.equal(await panel(page).locator(".qv-ai-head").getByRole("status", { name: "Summarizing…" }).count(), 1);
  assert.equal(await page.locator(".qv-ai-text").count(), 0);
  await panel(page).screenshot({ path: `${SHOTS}ai-collapsed-running-light.png` });
  await context.close();
});

test("the service refusing or dropping the stream shows its error", async () => {
  const cases = [
    ["Your order has shipped", { status: 401, body: "" }, "", "The AI service didn't accept this app's credentials."],
    ["Hi, it's the shared line", { status: 429, body: "" }, "", "AI summaries are busy right now. Try again in a moment."],
    ["Six-digit sender", { pieces: ["Half a sum"], cut: true }, "Half a sum", "Couldn't reach the AI service. Check your internet connection."],
  ];
  const { context, page } = await openApp(chromium.browser, serve);
  for (const [preview, reply, text, error] of cases) {
    await openChat(page, chatWith(preview));
    ai.script(reply);
    await summarize(page);
    await panel(page).locator(".qv-ai-error", { hasText: error }).waitFor();
    assert.equal(await page.locator(".qv-ai-text").count(), text === "" ? 0 : 1, preview);
    if (text) assert.equal(await panelText(page), text);
    await panel(page).getByRole("button", { name: "Regenerate" }).waitFor();
  }
  await context.close();
});

// The head's pieces as the user sees them: the toggle, the title's words and time, the buttons.
function headLayout(page) {
  return page.evaluate(() => {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { what: el.getAttribute("class") ?? el.tagName.toLowerCase(), left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    };
    const head = document.querySelector(".qv-ai-head");
    return {
      panel: box(head.closest(".qv-ai-panel")),
      head: box(head),
      parts: [...head.querySelectorAll(".qv-ai-toggle, .qv-ai-title svg, .qv-ai-caps, .qv-ai-when, .qv-ai-action")].map(box),
    };
  });
}

// What the page's polite status regions say, in order.
function recordSaid(context) {
  return context.addInitScript(() => {
    window.__said = [];
    new MutationObserver(() => {
      const text = [...document.querySelectorAll('[role="status"][aria-live="polite"]')].map((r) => r.textContent).join("");
      if (text !== "" && text !== window.__said.at(-1)) window.__said.push(text);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
}

test("a finished summary is read out", async () => {
  const { context, page } = await openApp(chromium.browser, serve);
  await recordSaid(context);
  await openChat(page, chatWith("Sounds great"));
  ai.script({ pieces: ["The family planned ", "Sunday dinner."] });
  await summarize(page);
  await panel(page).getByRole("button", { name: "Copy" }).waitFor();
  await page.waitForFunction(() => window.__said.includes("The AI summary is ready."), null, { timeout: 15000 });
  await context.close();
});

test("a summary's head holds together inside the panel at the minimum and the default window size", async () => {
  // The summary stored by the test before, shown with its time, Copy, Regenerate and Close.
  const { context, page } = await openApp(chromium.browser, serve);
  await openChat(page, chatWith("Sounds great"));
  await panel(page).getByRole("button", { name: "Copy" }).waitFor();
  const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
  const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
  for (const size of [{ width: 780, height: 650 }, { width: 1280, height: 800 }]) {
    await page.setViewportSize(size);
    const l = await headLayout(page);
    const where = `${size.width}×${size.height}: ${JSON.stringify(l)}`;
    assert.ok(l.parts.some((p) => p.what.includes("qv-ai-when")), `the time is shown, ${where}`);
    assert.ok(inside(l.head, l.panel), `the head is inside the panel, ${where}`);
    for (const [i, a] of l.parts.entries()) {
      assert.ok(inside(a, l.panel), `${a.what} is inside the panel, ${where}`);
      for (const b of l.parts.slice(i + 1)) assert.ok(!overlap(a, b), `${a.what} lies on ${b.what}, ${where}`);
    }
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => document.documentElement.classList.toggle("dark", t === "dark"), theme);
      await page.screenshot({ path: `${SHOTS}ai-panel-${size.width}-${theme}.png` });
    }
    await page.evaluate(() => document.documentElement.classList.remove("dark"));
  }
  await context.close();
});

test("closing the summary leaves the focus on the AI Summary button", async () => {
  const { context, page } = await openApp(chromium.browser, serve);
  await openChat(page, chatWith("Sounds great"));
  await panel(page).getByRole("button", { name: "Close summary" }).focus();
  await page.keyboard.press("Enter");
  await panel(page).waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains("qv-ai-pill")), true, "the focus is on the AI Summary button");
  await context.close();
});

test("the AI settings opened from the menu with nothing focused leave the focus on a control of the main view", async () => {
  const { context, page } = await openApp(chromium.browser, serve);
  await openChat(page, chatWith("Sounds great"));
  await page.evaluate(() => document.activeElement.blur());
  const r = await fetch(new URL("/__qv/menu", serve.url), { method: "POST", headers: { "X-QV-Token": serve.token }, body: JSON.stringify("ai-settings") });
  assert.equal(r.ok, true);
  const settings = page.getByRole("dialog", { name: "AI Summary Settings" });
  await settings.waitFor();
  await page.keyboard.press("Enter");
  await settings.waitFor({ state: "detached" });
  const focus = await page.evaluate(() => ({ body: document.activeElement === document.body, inMain: !!document.activeElement.closest("main"), tag: document.activeElement.tagName }));
  assert.deepEqual({ body: focus.body, inMain: focus.inMain }, { body: false, inMain: true }, JSON.stringify(focus));
  await context.close();
});
