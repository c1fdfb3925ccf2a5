// The search panel's model: filters from local midnight (fixed time zone), snippets, the
// debounce on a manual timer and the rule that only the newest answer replaces the hits.
import fc from "fast-check";
import { describe, expect, test } from "vitest";
import type { SearchFilters, SearchHit } from "../../bridge/records";
import { endOfLocalDay, startOfLocalDay } from "../../format";
import { createDebouncer, manualTimer } from "../../state/debounce";
import { deferred, recordAnnouncements } from "../../testSupport";
import {
  createSearchController,
  hitCountText,
  hitSnippet,
  hitWho,
  jumpOf,
  queryPattern,
  searchFiltersOf,
  searchListing,
  searchOutcomeText,
  textDirection,
  EMPTY_SEARCH,
} from "./searchModel";
import { highlight } from "../conversation/conversationModel";

// Node reads TZ again when it changes; the page itself has no `process`.
declare const process: { env: Record<string, string | undefined> };
process.env.TZ = "America/New_York";

describe("dates from local midnight", () => {
  test.each([
    ["2024-03-01", Date.UTC(2024, 2, 1, 5), Date.UTC(2024, 2, 2, 4, 59, 59, 999)],
    // The day the clocks go forward lasts 23 hours.
    ["2024-03-10", Date.UTC(2024, 2, 10, 5), Date.UTC(2024, 2, 11, 3, 59, 59, 999)],
    ["2024-07-04", Date.UTC(2024, 6, 4, 4), Date.UTC(2024, 6, 5, 3, 59, 59, 999)],
  ])("%s", (day, from, to) => {
    expect(startOfLocalDay(day)).toBe(from);
    expect(endOfLocalDay(day)).toBe(to);
  });

  test.each(["", "2024-02-31", "2024-3-1", "24-03-01", "2024-03-01T00:00"])("%j gives none", (text) => {
    expect(startOfLocalDay(text)).toBeNull();
    expect(endOfLocalDay(text)).toBeNull();
  });

  test("the filters sent: selection only with this-conversation-only, deleted flag, content", () => {
    const s = { ...EMPTY_SEARCH, content: "photos" as const, fromDate: "2024-03-01", toDate: "2024-03-01" };
    const ctx = { udid: "u", selectedChatId: 7, deletedOnly: true };
    expect(searchFiltersOf(s, ctx)).toEqual({
      chat_id: null,
      from_ms: Date.UTC(2024, 2, 1, 5),
      to_ms: Date.UTC(2024, 2, 2, 4, 59, 59, 999),
      content: "photos",
      include_deleted: true,
    });
    expect(searchFiltersOf({ ...EMPTY_SEARCH, thisConversationOnly: true }, { ...ctx, deletedOnly: false })).toEqual({
      chat_id: 7,
      from_ms: null,
      to_ms: null,
      content: null,
      include_deleted: false,
    });
  });
});

describe("hit snippet", () => {
  const fox = "the quick brown fox jumps over the lazy dog and keeps running far away";
  test.each([
    [fox, "lazy", "…ck brown fox jumps over the lazy dog and keeps running far a…"],
    [fox, "LAZY", "…ck brown fox jumps over the lazy dog and keeps running far a…"],
    [fox, "the quick", "the quick brown fox jumps over the la…"],
    [fox, "away", "…y dog and keeps running far away"],
    [fox, "cat", fox],
    ["short text", "text", "short text"],
    // 28 characters are 28 graphemes: the family emoji and the accented letters stay whole.
    ["👨‍👩‍👧".repeat(30) + "match" + "e\u0301".repeat(30), "match", "…" + "👨‍👩‍👧".repeat(28) + "match" + "e\u0301".repeat(28) + "…"],
  ])("%j for %j", (text, query, expected) => {
    expect(hitSnippet(text, query).text).toBe(expected);
  });

  test("the match offsets point at the match inside the snippet", () => {
    const s = hitSnippet(fox, "lazy");
    expect(s.text.slice(s.match!.start, s.match!.end)).toBe("lazy");
  });

  test("property: no lone surrogate, the match kept, the rest a piece of the text", () => {
    const lone = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
    fc.assert(
      fc.property(
        fc.string({ unit: "grapheme", maxLength: 120 }),
        fc.string({ unit: "grapheme", minLength: 1, maxLength: 4 }),
        fc.string({ unit: "grapheme", maxLength: 120 }),
        (before, query, after) => {
          const text = before + query + after;
          const s = hitSnippet(text, query);
          expect(lone.test(s.text)).toBe(false);
          expect(s.match).not.toBeNull();
          expect(queryPattern(query)!.test(s.text.slice(s.match!.start, s.match!.end))).toBe(true);
          const cuts = [s.text, s.text.slice(1), s.text.slice(0, -1), s.text.slice(1, -1)];
          expect(cuts.some((c) => text.includes(c))).toBe(true);
        },
      ),
    );
  });
});

test("snippet highlighting: every occurrence bold, case-insensitive, query trimmed", () => {
  expect(highlight("Dinner? dinner!", " dinner ")).toEqual([
    { text: "Dinner", bold: true },
    { text: "? " },
    { text: "dinner", bold: true },
    { text: "!" },
  ]);
  expect(highlight("a+b (c)", "+b (")).toEqual([{ text: "a" }, { text: "+b (", bold: true }, { text: "c)" }]);
  expect(highlight("plain", "  ")).toEqual([{ text: "plain" }]);
});

test("who wrote a hit, and where choosing it jumps", () => {
  const hit: SearchHit = { chat_id: 4, message_id: 9, text: "x", date_ms: 1, is_from_me: true, sender: "+1555" };
  const label = (h: string) => `label of ${h}`;
  expect(hitWho(hit, label)).toBe("You");
  expect(hitWho({ ...hit, is_from_me: false }, label)).toBe("label of +1555");
  expect(hitWho({ ...hit, is_from_me: false, sender: null }, label)).toBe("Unknown");
  expect(jumpOf(hit, "  dinner ")).toEqual({ chatId: 4, target: { messageId: 9, query: "dinner" } });
});

test("what the chat list shows around its rows", () => {
  const v = { visibleRows: 0, loading: false, hasError: false, conversationCount: 3 };
  const photos = { ...EMPTY_SEARCH, content: "photos" as const };
  expect(searchListing({ ...photos, searching: true }, v)).toEqual({
    chatsHeading: false,
    messagesHeading: true,
    searchingNote: true,
    emptyText: null,
  });
  expect(searchListing(photos, v).emptyText).toBe("No matches.");
  expect(searchListing(EMPTY_SEARCH, { ...v, conversationCount: 0 }).emptyText).toBe("No conversations found.");
  const hits = [{ chat_id: 1, message_id: 1, text: "", date_ms: null, is_from_me: false, sender: null }];
  expect(searchListing({ ...EMPTY_SEARCH, query: "an", hits, searching: true }, { ...v, visibleRows: 2 })).toEqual({
    chatsHeading: true,
    messagesHeading: true,
    searchingNote: false,
    emptyText: null,
  });
});

describe("debounce", () => {
  test("only the last call within the pause runs", () => {
    const timer = manualTimer();
    const d = createDebouncer(250, timer);
    const ran: string[] = [];
    d.schedule(() => ran.push("din"));
    timer.advance(200);
    d.schedule(() => ran.push("dinner"));
    timer.advance(249);
    expect(ran).toEqual([]);
    timer.advance(1);
    expect(ran).toEqual(["dinner"]);
    d.schedule(() => ran.push("late"));
    d.cancel();
    timer.advance(1000);
    expect(ran).toEqual(["dinner"]);
  });
});

describe("search controller", () => {
  const hit = (id: number): SearchHit => ({ chat_id: 1, message_id: id, text: `m${id}`, date_ms: null, is_from_me: false, sender: null });

  function setUp() {
    const timer = manualTimer();
    const calls: { query: string; filters: SearchFilters; answer: ReturnType<typeof deferred<SearchHit[]>> }[] = [];
    const c = createSearchController((_udid, query, filters) => {
      const answer = deferred<SearchHit[]>();
      calls.push({ query, filters, answer });
      return answer.promise;
    }, timer);
    c.setContext({ udid: "u", selectedChatId: 3, deletedOnly: false });
    return { timer, calls, c };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  test("typing din then dinner within 250 ms sends one search, for dinner", async () => {
    const { timer, calls, c } = setUp();
    c.setQuery("din");
    timer.advance(100);
    c.setQuery(" dinner ");
    expect(c.store.get().searching).toBe(true);
    timer.advance(250);
    expect(calls.map((x) => x.query)).toEqual(["dinner"]);
    calls[0].answer.resolve([hit(1)]);
    await settle();
    expect(c.store.get()).toMatchObject({ hits: [hit(1)], searching: false });
  });

  test("a stale answer never replaces a newer one; old hits stay while the next runs", async () => {
    const { timer, calls, c } = setUp();
    c.setQuery("a");
    timer.advance(250);
    calls[0].answer.resolve([hit(1)]);
    await settle();
    c.setQuery("ab");
    timer.advance(250);
    c.setQuery("abc");
    timer.advance(250);
    expect(c.store.get()).toMatchObject({ hits: [hit(1)], searching: true });
    calls[2].answer.resolve([hit(3)]);
    calls[1].answer.resolve([hit(2)]);
    await settle();
    expect(c.store.get()).toMatchObject({ hits: [hit(3)], searching: false });
  });

  test("a failure empties the hits; clearing the query ends the search at once", async () => {
    const { timer, calls, c } = setUp();
    c.setQuery("x");
    timer.advance(250);
    calls[0].answer.reject("database is locked");
    await settle();
    expect(c.store.get()).toMatchObject({ hits: [], searching: false });
    c.setQuery("y");
    timer.advance(250);
    c.setQuery("  ");
    calls[1].answer.resolve([hit(5)]);
    await settle();
    expect(c.store.get()).toMatchObject({ hits: [], searching: false });
    expect(timer.pending()).toBe(0);
  });

  test("each answer that counts is read out with its number of hits; a stale or failed one says nothing", async () => {
    const { timer, calls, c } = setUp();
    const { said, stop } = recordAnnouncements();
    c.setQuery("a");
    timer.advance(250);
    c.setQuery("ab");
    timer.advance(250);
    calls[0].answer.resolve([hit(1)]);
    calls[1].answer.resolve([hit(1), hit(2)]);
    await settle();
    c.setQuery("abc");
    timer.advance(250);
    calls[2].answer.resolve([]);
    await settle();
    c.setQuery("abcd");
    timer.advance(250);
    calls[3].answer.reject("database is locked");
    await settle();
    stop();
    expect(said).toEqual(["2 messages found.", "No messages found."]);
  });

  test.each([
    [0, "No messages found."],
    [1, "1 message found."],
    [1234, "1,234 messages found."],
  ])("%i hits read as %s", (n, text) => {
    expect(hitCountText(n)).toBe(text);
  });

  test("a filter alone searches with an empty query; deleted chip and selection searched again only when they matter", () => {
    const { timer, calls, c } = setUp();
    c.setContent("photos");
    timer.advance(250);
    expect(calls[0]).toMatchObject({ query: "", filters: { content: "photos", include_deleted: false, chat_id: null } });
    c.setContext({ udid: "u", selectedChatId: 4, deletedOnly: false });
    c.togglePanel();
    timer.advance(250);
    expect(calls).toHaveLength(1);
    c.setContext({ udid: "u", selectedChatId: 4, deletedOnly: true });
    timer.advance(250);
    expect(calls[1].filters.include_deleted).toBe(true);
    c.setThisConversationOnly(true);
    timer.advance(250);
    expect(calls[2].filters.chat_id).toBe(4);
    c.setContext({ udid: "u", selectedChatId: 5, deletedOnly: true });
    timer.advance(250);
    expect(calls[3].filters.chat_id).toBe(5);
    c.clearFilters();
    timer.advance(250);
    expect(calls).toHaveLength(4);
    expect(c.store.get()).toMatchObject({ content: "", thisConversationOnly: false, searching: false, panelOpen: true });
  });
});

test.each([
  [0, 0, "No matches."],
  [0, 3, "3 messages found."],
  [2, 0, "2 conversations found, no messages."],
  [1, 1, "1 conversation and 1 message found."],
  [1200, 2, "1,200 conversations and 2 messages found."],
])("%i listed conversations and %i hits read as %s", (rows, hits, text) => {
  expect(searchOutcomeText(rows, hits, "No matches.")).toBe(text);
});

test.each([
  ["שלום לכולם", "rtl"],
  ["مرحبا", "rtl"],
  ["… 42, שלום", "rtl"],
  ["See you at דיזנגוף", "ltr"],
  ["2024 🎉", "ltr"],
  ["", "ltr"],
])("%s reads %s", (text, dir) => {
  expect(textDirection(text)).toBe(dir);
});
