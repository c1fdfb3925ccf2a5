// The message search of one archive browser without React: the filters it sends (dates from
// local midnight), the hit snippet, and the controller that debounces changes and lets only the
// newest answer replace the hits.
import type { SearchContent, SearchFilters, SearchHit } from "../../bridge/records";
import { announce } from "../../components/announce";
import { endOfLocalDay, startOfLocalDay } from "../../format";
import { createDebouncer, realTimer, type Timer } from "../../state/debounce";
import { createSequencer } from "../../state/sequence";
import { createStore, type Store } from "../../state/store";
import { escapeRegExp, type ScrollTarget } from "../conversation/conversationModel";

export const SEARCH_PAUSE_MS = 250;

export type ContentFilter = "" | SearchContent;

export interface SearchState {
  query: string;
  content: ContentFilter;
  thisConversationOnly: boolean;
  // "YYYY-MM-DD" from a date field, or "".
  fromDate: string;
  toDate: string;
  panelOpen: boolean;
  hits: SearchHit[];
  searching: boolean;
}

export const EMPTY_SEARCH: SearchState = {
  query: "",
  content: "",
  thisConversationOnly: false,
  fromDate: "",
  toDate: "",
  panelOpen: false,
  hits: [],
  searching: false,
};

// What the archive browser adds to a search: the backup, the selection and the "Deleted" chip.
export interface SearchContext {
  udid: string;
  selectedChatId: number | null;
  deletedOnly: boolean;
}

// Where a chosen hit opens: its conversation, scrolled to the message with the query highlighted.
export interface Jump {
  chatId: number;
  target: ScrollTarget;
}

// ---- Filters ----

export function filtersSet(s: Pick<SearchState, "content" | "thisConversationOnly" | "fromDate" | "toDate">): boolean {
  return s.content !== "" || s.thisConversationOnly || s.fromDate !== "" || s.toDate !== "";
}

export function searchChat(s: Pick<SearchState, "thisConversationOnly">, ctx: Pick<SearchContext, "selectedChatId">): number | null {
  return s.thisConversationOnly ? ctx.selectedChatId : null;
}

// The filters sent with a search; `chat_ids` is the group view's, never sent from here.
export function searchFiltersOf(s: SearchState, ctx: SearchContext): SearchFilters {
  return {
    chat_id: searchChat(s, ctx),
    from_ms: startOfLocalDay(s.fromDate),
    to_ms: endOfLocalDay(s.toDate),
    content: s.content === "" ? null : s.content,
    include_deleted: ctx.deletedOnly,
  };
}

// ---- Snippets ----

export interface Snippet {
  text: string;
  // Where the first match lies inside `text`; none when the query was not found.
  match: { start: number; end: number } | null;
  // Whether "…" stands in front of and behind the kept part.
  cutStart: boolean;
  cutEnd: boolean;
}

const SNIPPET_CONTEXT = 28;

// Case-insensitive, Unicode-aware pattern for a query; null for an empty one.
export function queryPattern(query: string, global = false): RegExp | null {
  if (query === "") return null;
  return new RegExp(escapeRegExp(query), global ? "giu" : "iu");
}

// Offsets where user-perceived characters begin, plus the text's length: a snippet cut at these
// never splits a surrogate pair, an emoji sequence or a letter from its combining marks.
const graphemes = new Intl.Segmenter(undefined, { granularity: "grapheme" });

function graphemeBoundaries(text: string): number[] {
  const bounds: number[] = [];
  for (const seg of graphemes.segment(text)) bounds.push(seg.index);
  bounds.push(text.length);
  return bounds;
}

// The first case-insensitive match of `query` in `text` with 28 characters of context each side,
// "…" marking a cut end; the whole text when there is no match. Characters are counted as
// graphemes (28 letters of ASCII text are 28 code units).
export function hitSnippet(text: string, query: string): Snippet {
  const found = queryPattern(query)?.exec(text);
  if (!found) return { text, match: null, cutStart: false, cutEnd: false };
  const matchStart = found.index;
  const matchEnd = found.index + found[0].length;
  const bounds = graphemeBoundaries(text);
  let first = 0;
  while (first + 1 < bounds.length && bounds[first + 1] <= matchStart) first++;
  let last = bounds.length - 1;
  while (last > 0 && bounds[last - 1] >= matchEnd) last--;
  const from = bounds[Math.max(0, first - SNIPPET_CONTEXT)];
  const to = bounds[Math.min(bounds.length - 1, last + SNIPPET_CONTEXT)];
  const head = from > 0 ? "…" : "";
  const tail = to < text.length ? "…" : "";
  return {
    text: head + text.slice(from, to) + tail,
    match: { start: head.length + matchStart - from, end: head.length + matchEnd - from },
    cutStart: head !== "",
    cutEnd: tail !== "",
  };
}

// Scripts written from right to left: a text whose first letter is of one reads so.
const RTL_LETTER = /[\p{Script=Hebrew}\p{Script=Arabic}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}\p{Script=Samaritan}\p{Script=Mandaic}\p{Script=Adlam}\p{Script=Hanifi_Rohingya}\p{Script=Yezidi}]/u;

// The direction of a text by its first letter (what dir="auto" finds), for layouts that must
// know it: "ltr" without letters.
export function textDirection(text: string): "ltr" | "rtl" {
  const first = /\p{L}/u.exec(text);
  return first && RTL_LETTER.test(first[0]) ? "rtl" : "ltr";
}

// "You" for the user's own message, else the sender's label, else "Unknown".
export function hitWho(hit: SearchHit, handleLabel: (handle: string) => string): string {
  if (hit.is_from_me) return "You";
  return hit.sender ? handleLabel(hit.sender) : "Unknown";
}

export function jumpOf(hit: SearchHit, query: string): Jump {
  return { chatId: hit.chat_id, target: { messageId: hit.message_id, query: query.trim() } };
}

// What the polite status region says when a search has answered.
export function hitCountText(n: number): string {
  if (n === 0) return "No messages found.";
  return `${n.toLocaleString()} ${n === 1 ? "message" : "messages"} found.`;
}

const counted = (n: number, noun: string) => `${n.toLocaleString()} ${noun}${n === 1 ? "" : "s"}`;

// What the status region says when a search has answered where the conversations that match are
// listed above the message hits: what the list then shows, in its words (`nothing`, the text it
// shows when it lists nothing).
export function searchOutcomeText(rows: number, hits: number, nothing: string): string {
  if (rows === 0 && hits === 0) return nothing;
  if (rows === 0) return hitCountText(hits);
  if (hits === 0) return `${counted(rows, "conversation")} found, no messages.`;
  return `${counted(rows, "conversation")} and ${counted(hits, "message")} found.`;
}

// What the chat list draws around its rows while searching.
export interface SearchListing {
  chatsHeading: boolean;
  messagesHeading: boolean;
  searchingNote: boolean;
  // "No conversations found." / "No matches." or nothing.
  emptyText: string | null;
}

export function searchListing(
  s: Pick<SearchState, "query" | "content" | "thisConversationOnly" | "fromDate" | "toDate" | "hits" | "searching">,
  v: { visibleRows: number; loading: boolean; hasError: boolean; conversationCount: number },
): SearchListing {
  const query = s.query.trim();
  const active = query !== "" || filtersSet(s);
  const nothing = !v.loading && !v.hasError && v.visibleRows === 0 && !s.searching && s.hits.length === 0;
  return {
    chatsHeading: query !== "" && v.visibleRows > 0,
    messagesHeading: active && (s.searching || s.hits.length > 0),
    searchingNote: s.searching && s.hits.length === 0,
    emptyText: nothing ? (v.conversationCount === 0 ? "No conversations found." : "No matches.") : null,
  };
}

// ---- The controller ----

export type SearchFn = (udid: string, query: string, filters: SearchFilters) => Promise<SearchHit[]>;

export interface SearchController {
  store: Store<SearchState>;
  setQuery(query: string): void;
  setContent(content: ContentFilter): void;
  setThisConversationOnly(on: boolean): void;
  setFromDate(date: string): void;
  setToDate(date: string): void;
  togglePanel(): void;
  // Content "", this-conversation-only off, both dates empty; the query stays.
  clearFilters(): void;
  // The archive browser's part: backup, selection, "Deleted" chip. Searches again only when
  // something the search depends on changed.
  setContext(ctx: SearchContext): void;
  // Stops the pending timer and makes answers in flight stale (the archive browser goes away).
  dispose(): void;
  // What an answer of n hits is read out as; none: the number of hits.
  describeAnswers(describe: ((hits: number) => string) | null): void;
}

// The key of everything a search depends on; a change of anything else (the panel) searches
// nothing.
function searchKey(s: SearchState, ctx: SearchContext | null): string {
  if (!ctx) return "";
  return JSON.stringify([ctx.udid, s.query.trim(), s.content, s.fromDate, s.toDate, ctx.deletedOnly, searchChat(s, ctx), s.thisConversationOnly]);
}

export function createSearchController(search: SearchFn, timer: Timer = realTimer): SearchController {
  const store = createStore<SearchState>(EMPTY_SEARCH);
  const debounce = createDebouncer(SEARCH_PAUSE_MS, timer);
  const seq = createSequencer();
  let ctx: SearchContext | null = null;
  let lastKey = "";
  let describe: (hits: number) => string = hitCountText;

  const run = () => {
    const s = store.get();
    if (!ctx) return;
    const key = searchKey(s, ctx);
    if (key === lastKey) return;
    lastKey = key;
    debounce.cancel();
    // An answer to what the user has since changed no longer counts, even before the next starts.
    seq.drop("search");
    const query = s.query.trim();
    if (query === "" && !filtersSet(s)) {
      store.set((c) => ({ ...c, hits: [], searching: false }));
      return;
    }
    store.set((c) => (c.searching ? c : { ...c, searching: true }));
    const at = ctx;
    debounce.schedule(() => {
      seq
        .run("search", () => search(at.udid, query, searchFiltersOf(s, at)))
        .then(
          (r) => {
            if (!r.current) return;
            store.set((c) => ({ ...c, hits: r.value, searching: false }));
            announce(describe(r.value.length));
          },
          () => store.set((c) => ({ ...c, hits: [], searching: false })),
        );
    });
  };

  const change = (patch: Partial<SearchState>) => {
    store.set((c) => ({ ...c, ...patch }));
    run();
  };

  return {
    store,
    setQuery: (query) => change({ query }),
    setContent: (content) => change({ content }),
    setThisConversationOnly: (thisConversationOnly) => change({ thisConversationOnly }),
    setFromDate: (fromDate) => change({ fromDate }),
    setToDate: (toDate) => change({ toDate }),
    togglePanel: () => store.set((c) => ({ ...c, panelOpen: !c.panelOpen })),
    clearFilters: () => change({ content: "", thisConversationOnly: false, fromDate: "", toDate: "" }),
    setContext(next) {
      ctx = next;
      run();
    },
    describeAnswers(d) {
      describe = d ?? hitCountText;
    },
    dispose() {
      debounce.cancel();
      seq.drop("search");
      ctx = null;
      // A context given again (React's second mount in development) searches afresh.
      lastKey = "";
    },
  };
}
