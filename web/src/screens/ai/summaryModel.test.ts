// The summary store against a scripted backend: event handling, starting over a running
// summary, stored summaries, the collapsed keys; the error texts; the dialog's dates from local
// midnight in a fixed time zone.
import { beforeEach, describe, expect, test } from "vitest";
import type { AiEvent, EngineStatus, PersistedSummary } from "../../bridge/records";
import {
  INTERRUPTED,
  choiceDates,
  createSummaries,
  dateDaysBefore,
  generatedLabel,
  rangeOf,
  readCollapsed,
  spanDays,
  spanText,
  summaryErrorText,
  type SummaryDeps,
  type SummaryEntry,
} from "./summaryModel";

declare const process: { env: Record<string, string | undefined> };
process.env.TZ = "America/New_York";

const STATUS: EngineStatus = { usable: true, effective: "cloud", provider_label: "Test Engine", needs_consent: true };
const NOW = Date.UTC(2024, 5, 1, 16);

function harness(over: Partial<SummaryDeps> = {}) {
  const saved: [string, PersistedSummary][] = [];
  const calls: string[] = [];
  let handler: ((p: AiEvent) => void) | null = null;
  const deps: SummaryDeps = {
    engineStatus: async () => STATUS,
    loadSummaries: async () => ({ ok: true, value: [] }),
    summarize: async () => ({ ok: true, value: null }),
    saveSummary: (id, s) => saved.push([id, s]),
    listen: async (h) => {
      calls.push("listen");
      handler = h;
    },
    warn: (text, title) => calls.push(`warn ${title}: ${text}`),
    openDialog: (udid, chatId) => calls.push(`dialog ${udid}:${chatId}`),
    failureText: (f) => `text of ${String(f)}`,
    now: () => NOW,
    ...over,
  };
  const s = createSummaries(deps);
  const entry = (key: string) => s.store.get().entries.get(key);
  const emit = (p: Partial<AiEvent>) => handler!({ udid: "DEV", chat_id: 1, ...p });
  return { s, saved, calls, entry, emit };
}

const ALL = { fromMs: null, toMs: null };

beforeEach(() => localStorage.clear());

describe("events of a running summary", () => {
  type Want = Pick<SummaryEntry, "text" | "done" | "error" | "progress">;
  const running = { done: false, error: null };
  test.each<[string, Partial<AiEvent>[], Want]>([
    ["progress shows until the first piece", [{ progress: "Summarizing part 1 of 2…" }], { ...running, text: "", progress: "Summarizing part 1 of 2…" }],
    ["a piece clears the progress", [{ progress: "p" }, { delta: "Hel" }, { delta: "lo" }], { ...running, text: "Hello", progress: null }],
    ["reset empties the text before the next piece", [{ delta: "old" }, { reset: true, delta: "new" }], { ...running, text: "new", progress: null }],
    ["done completes it", [{ delta: "All fine." }, { done: true }], { text: "All fine.", done: true, error: null, progress: null }],
    ["an error keeps the streamed text", [{ delta: "Half" }, { error: "cloudUnreachable" }], { text: "Half", done: false, error: summaryErrorText("cloudUnreachable"), progress: null }],
    ["nothing after done", [{ delta: "A" }, { done: true }, { delta: "B" }, { error: "cloudFailed" }], { text: "A", done: true, error: null, progress: null }],
    ["nothing after an error", [{ error: "cloudAuth" }, { delta: "late" }, { done: true }], { text: "", done: false, error: summaryErrorText("cloudAuth"), progress: null }],
  ])("%s", async (_name, events, want) => {
    const h = harness();
    await h.s.start("DEV", 1, ALL);
    for (const e of events) h.emit(e);
    expect(h.entry("DEV:1")).toMatchObject(want);
  });

  test("done stores the summary with the backup, once", async () => {
    const h = harness();
    await h.s.start("DEV", 1, ALL);
    h.emit({ delta: "Plans for Friday." });
    h.emit({ done: true });
    h.emit({ done: true });
    expect(h.saved).toEqual([["DEV", { chat_id: 1, text: "Plans for Friday.", engine_label: "Test Engine", cloud: true, generated_at: NOW }]]);
    expect(h.entry("DEV:1")!.generatedAt).toBe(NOW);
  });

  test("a summary that finishes is read out once; one that fails is not", async () => {
    const said: string[] = [];
    const h = harness({ announce: (t) => said.push(t) });
    await h.s.start("DEV", 1, ALL);
    h.emit({ delta: "Plans." });
    h.emit({ done: true });
    h.emit({ done: true });
    await h.s.start("DEV", 2, ALL);
    h.emit({ chat_id: 2, error: "cloudFailed" });
    expect(said).toEqual(["The AI summary is ready."]);
  });

  test("an event without an entry is ignored; the listener is registered once", async () => {
    const h = harness();
    await h.s.start("DEV", 1, ALL);
    await h.s.start("DEV", 1, ALL);
    h.emit({ chat_id: 2, delta: "x" });
    h.emit({ udid: "OTHER", delta: "x" });
    expect([...h.s.store.get().entries.keys()]).toEqual(["DEV:1"]);
    expect(h.calls.filter((c) => c === "listen")).toHaveLength(1);
  });
});

describe("starting a summary", () => {
  test("interrupts every other running summary, not finished ones", async () => {
    const h = harness();
    await h.s.start("DEV", 1, ALL);
    h.emit({ delta: "first" });
    await h.s.start("DEV", 2, ALL);
    h.emit({ chat_id: 2, delta: "done" });
    h.emit({ chat_id: 2, done: true });
    await h.s.start("DEV", 3, ALL);
    expect(h.entry("DEV:1")).toMatchObject({ text: "first", error: INTERRUPTED });
    expect(h.entry("DEV:2")).toMatchObject({ text: "done", done: true, error: null });
    expect(h.entry("DEV:3")).toMatchObject({ text: "", done: false, error: null, engine: { label: "Test Engine", cloud: true } });
  });

  test("a refused start shows the failure's own text", async () => {
    const h = harness({ summarize: async () => ({ ok: false, error: "__QV_ENCRYPTED_LOCKED__" }) });
    await h.s.start("DEV", 1, ALL);
    expect(h.entry("DEV:1")).toMatchObject({ text: "", error: "text of __QV_ENCRYPTED_LOCKED__" });
  });

  test("sends the range and shows the panel expanded again", async () => {
    const sent: unknown[] = [];
    const h = harness({ summarize: async (a) => (sent.push(a), { ok: true, value: null }) });
    localStorage.setItem("qv.ai-collapsed", JSON.stringify(["DEV:1", "DEV:9"]));
    h.s.dismiss("DEV:1");
    await h.s.start("DEV", 1, { fromMs: 5, toMs: 9 });
    expect(sent).toEqual([{ udid: "DEV", chatId: 1, fromMs: 5, toMs: 9 }]);
    expect(readCollapsed()).toEqual(new Set(["DEV:9"]));
    expect(h.s.store.get().dismissed.has("DEV:1")).toBe(false);
  });

  test.each([
    [true, "dialog DEV:4"],
    [false, "warn AI summaries: AI summaries aren't available right now."],
  ])("the start request with usable %s", async (usable, call) => {
    const h = harness({ engineStatus: async () => ({ ...STATUS, usable }) });
    await h.s.requestStart("DEV", 4);
    expect(h.calls).toEqual([call]);
  });
});

describe("stored summaries and collapsed keys", () => {
  const stored = (chat_id: number, text: string): PersistedSummary => ({ chat_id, text, engine_label: "Old Engine", cloud: false, generated_at: 42 });

  test("load once per backup, keep entries made here, take the collapsed state", async () => {
    let loads = 0;
    const h = harness({ loadSummaries: async () => (loads++, { ok: true, value: [stored(1, "stored one"), stored(2, "stored two")] }) });
    localStorage.setItem("qv.ai-collapsed", JSON.stringify(["DEV@2024-01-01_000000:2"]));
    await h.s.start("DEV@2024-01-01_000000", 1, ALL);
    await h.s.loadStored("DEV@2024-01-01_000000");
    await h.s.loadStored("DEV@2024-01-01_000000");
    expect(loads).toBe(1);
    expect(h.entry("DEV@2024-01-01_000000:1")).toMatchObject({ text: "", done: false });
    expect(h.entry("DEV@2024-01-01_000000:2")).toEqual({
      text: "stored two",
      done: true,
      error: null,
      progress: null,
      generatedAt: 42,
      collapsed: true,
      engine: { label: "Old Engine", cloud: false },
    });
  });

  test("a failed load is tried again at the next opening", async () => {
    const answers = [{ ok: false as const, error: "disk" }, { ok: true as const, value: [stored(3, "back")] }];
    const h = harness({ loadSummaries: async () => answers.shift()! });
    await h.s.loadStored("DEV");
    expect(h.s.store.get().entries.size).toBe(0);
    await h.s.loadStored("DEV");
    expect(h.entry("DEV:3")!.text).toBe("back");
  });

  test("collapsing is written through; revealing expands and undismisses", async () => {
    const h = harness();
    await h.s.start("DEV", 1, ALL);
    h.s.setCollapsed("DEV:1", true);
    expect(localStorage.getItem("qv.ai-collapsed")).toBe('["DEV:1"]');
    h.s.dismiss("DEV:1");
    h.s.reveal("DEV:1");
    expect(h.entry("DEV:1")!.collapsed).toBe(false);
    expect(h.s.store.get().dismissed.size).toBe(0);
    expect(localStorage.getItem("qv.ai-collapsed")).toBe("[]");
  });

  test.each([["not json"], ['{"a":1}'], ["42"], ["null"]])("unreadable %s gives no keys", (raw) => {
    localStorage.setItem("qv.ai-collapsed", raw);
    expect(readCollapsed()).toEqual(new Set());
  });
});

test.each([
  ["provider:Overloaded: try later", "Overloaded: try later"],
  ["contextTooLong", "This conversation is too long for the model to summarize."],
  ["cloudRateLimited", "AI summaries are busy right now. Try again in a moment."],
  ["cloudUnreachable", "Couldn't reach the AI service. Check your internet connection."],
  ["cloudFailed", "The AI summary couldn't be generated. Try again in a moment."],
  ["cloudAuth", "The AI service didn't accept this app's credentials. Summaries can't be made until that is fixed."],
  ["failed", "The summary couldn't be generated. Try again in a moment."],
  ["toString", "The summary couldn't be generated. Try again in a moment."],
])("error %s", (code, text) => expect(summaryErrorText(code)).toBe(text));

describe("the dialog's dates (New York)", () => {
  test.each([
    // 30 days of 86,400,000 ms before a summer afternoon.
    [Date.UTC(2024, 5, 1, 16), 30, "2024-05-02"],
    // Across the spring change: 30 × 24 h before 00:30 on Apr 1 is 23:30 on Mar 1 local.
    [new Date(2024, 3, 1, 0, 30).getTime(), 30, "2024-03-01"],
    // Late evening local is already the next day in UTC.
    [Date.UTC(2024, 0, 1, 3), 90, "2023-10-02"],
  ])("%d minus %d days is %s", (now, days, date) => expect(dateDaysBefore(now, days)).toBe(date));

  test("choices and the range sent", () => {
    expect(choiceDates("all", NOW)).toEqual({ from: "", to: "" });
    expect(choiceDates("90d", NOW)).toEqual({ from: "2024-03-03", to: "" });
    expect(rangeOf("", "")).toEqual({ fromMs: null, toMs: null });
    expect(rangeOf("2024-03-10", "2024-03-10")).toEqual({
      fromMs: Date.UTC(2024, 2, 10, 5),
      toMs: Date.UTC(2024, 2, 11, 3, 59, 59, 999),
    });
  });

  test.each([
    [Date.UTC(2024, 2, 4, 14), Date.UTC(2024, 2, 4, 20), "Mar 4, 2024", 0.25],
    [Date.UTC(2024, 2, 4, 14), Date.UTC(2024, 3, 18, 14), "Mar 4 – Apr 18, 2024", 45],
    [Date.UTC(2023, 11, 30, 14), Date.UTC(2024, 0, 2, 14), "Dec 30, 2023 – Jan 2, 2024", 3],
  ])("span %d..%d", (first, last, text, days) => {
    expect(spanText(first, last, "en-US")).toBe(text);
    expect(spanDays({ messages: 1, chars: 1, first_ms: first, last_ms: last })).toBe(days);
  });

  test("generated labels", () => {
    const now = new Date(2024, 5, 1, 18);
    expect(generatedLabel(new Date(2024, 5, 1, 9, 5).getTime(), "en-US", now)).toBe("9:05 AM");
    expect(generatedLabel(new Date(2024, 4, 31, 21, 40).getTime(), "en-US", now)).toBe("May 31, 9:40 PM");
    expect(spanDays({ messages: 0, chars: 0, first_ms: null, last_ms: 5 })).toBe(0);
  });
});
