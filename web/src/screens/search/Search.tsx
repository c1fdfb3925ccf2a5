// Search panel: the search field with its filter button, the filters panel, and the "Messages"
// section of hit rows. The state lives in a controller (./searchModel) that one archive browser
// makes; choosing a hit hands a Jump to the browser, which opens the conversation at it.
import { useEffect, useMemo, useRef, type ReactNode, type Ref, type RefObject } from "react";
import { invoke } from "../../bridge";
import type { ChatSummary, SearchHit } from "../../bridge/records";
import { DateRangeFields } from "../../components/DateRangeFields";
import { shownText } from "../../display";
import type { Timer } from "../../state/debounce";
import { useStore } from "../../state/store";
import {
  createSearchController,
  filtersSet,
  hitSnippet,
  hitWho,
  jumpOf,
  textDirection,
  type ContentFilter,
  type Jump,
  type SearchContext,
  type SearchController,
  type SearchFn,
  type SearchState,
} from "./searchModel";
import { highlight } from "../conversation/conversationModel";

export type { Jump, SearchController, SearchState } from "./searchModel";

const searchBackend: SearchFn = (udid, query, filters) => invoke("search_messages", { udid, query, filters });

// One controller for the life of the calling component (an archive browser): made empty, fed
// the backup, selection and "Deleted" chip as they change, disposed when it unmounts. `search`
// and `timer` are for tests (the backend and the real clock otherwise).
export function useSearchController(ctx: SearchContext, search: SearchFn = searchBackend, timer?: Timer): SearchController {
  const searchRef = useRef(search);
  searchRef.current = search;
  const controller = useMemo(
    () => createSearchController((udid, query, filters) => searchRef.current(udid, query, filters), timer),
    [timer],
  );
  useEffect(() => () => controller.dispose(), [controller]);
  useEffect(() => {
    controller.setContext({ udid: ctx.udid, selectedChatId: ctx.selectedChatId, deletedOnly: ctx.deletedOnly });
  }, [controller, ctx.udid, ctx.selectedChatId, ctx.deletedOnly]);
  return controller;
}

export function useSearchState(search: SearchController): SearchState {
  return useStore(search.store);
}

// How conversations are named and dated: the archive browser's display rules, given by the
// screen that mounts the hit rows (each with its own backup's contacts in the group view).
export interface HitDisplay {
  conversationTitle(chat: ChatSummary): string;
  handleLabel(handle: string): string;
  listTimeLabel(ms: number | null): string;
  // The conversation avatar of size 36; a silhouette badge for none.
  avatar(chat: ChatSummary | null): ReactNode;
}

const CONTENT_CHIPS: { value: ContentFilter; label: string }[] = [
  { value: "", label: "All" },
  { value: "photos", label: "Photos" },
  { value: "videos", label: "Videos" },
  { value: "links", label: "Links" },
  { value: "attachments", label: "Any file" },
];

// The search field with the filter button inside it. `inputRef` lets the "find" menu item move
// the focus into the field.
export function SearchField(props: { search: SearchController; inputRef?: Ref<HTMLInputElement> }) {
  const s = useSearchState(props.search);
  const anyFilter = filtersSet(s);
  return (
    <div className="qv-search-field">
      <span className="qv-search-glass" aria-hidden="true">
        ⌕
      </span>
      <input
        ref={props.inputRef}
        type="search"
        placeholder="Search"
        aria-label="Search conversations and messages"
        value={s.query}
        onChange={(e) => props.search.setQuery(e.target.value)}
      />
      <button
        type="button"
        className={"qv-search-filter-button" + (anyFilter ? " qv-search-filtered" : "")}
        title="Search filters"
        aria-label="Search filters"
        aria-pressed={s.panelOpen}
        onClick={() => props.search.togglePanel()}
      >
        ⚲
      </button>
    </div>
  );
}

// The filters panel, drawn under the filter chips while open.
export function SearchFiltersPanel(props: { search: SearchController; hasSelection: boolean }) {
  const s = useSearchState(props.search);
  if (!s.panelOpen) return null;
  const c = props.search;
  return (
    <div className="qv-search-panel">
      <div className="qv-search-chips">
        {CONTENT_CHIPS.map((chip) => (
          <button
            key={chip.value}
            type="button"
            className={"qv-search-chip" + (s.content === chip.value ? " qv-search-chip-on" : "")}
            aria-pressed={s.content === chip.value}
            title={chip.value === "" ? "Search all message types" : `Only find messages with ${chip.label.toLowerCase()}`}
            onClick={() => c.setContent(chip.value)}
          >
            {chip.label}
          </button>
        ))}
      </div>
      {props.hasSelection && (
        <label className="qv-search-this">
          <input
            type="checkbox"
            checked={s.thisConversationOnly}
            onChange={(e) => c.setThisConversationOnly(e.target.checked)}
          />
          This conversation only
        </label>
      )}
      <DateRangeFields
        className="qv-search-dates"
        from={s.fromDate}
        to={s.toDate}
        onFrom={(d) => c.setFromDate(d)}
        onTo={(d) => c.setToDate(d)}
      />
      {filtersSet(s) && (
        <button type="button" className="qv-search-clear" title="Remove every search filter" onClick={() => c.clearFilters()}>
          Clear filters
        </button>
      )}
    </div>
  );
}

// The snippet in its own direction, in two parts: the context before the match gives way
// from its far end, so that the match stays in view however narrow the row; the rest is cut at
// its end. The "…" of a cut context are drawn by the styles, so that the row's title holds
// every text it shows.
function Snippet(props: { text: string; query: string; title: string | undefined }) {
  const query = props.query.trim();
  const s = hitSnippet(props.text, query);
  const dir = textDirection(props.text);
  const start = s.cutStart ? 1 : 0;
  // The space before the match stands alone: at the edge of a part, a web view may move it to
  // the other end of the line.
  const whole = s.match ? s.text.slice(start, s.match.start) : "";
  const before = whole.trimEnd();
  const rest = s.text.slice(s.match ? s.match.start : 0, s.text.length - (s.cutEnd ? 1 : 0));
  return (
    <span className="qv-hit-text" title={props.title} dir={dir}>
      {before !== "" && (
        <span className={"qv-snip-before" + (before.length > 3 ? " qv-snip-keep" : "")} dir={dir === "rtl" ? "ltr" : "rtl"}>
          <span dir={dir} className={s.cutStart ? "qv-snip-cut-start" : undefined}>
            {before}
          </span>
        </span>
      )}
      {before !== "" && before !== whole && <span className="qv-snip-gap">{" "}</span>}
      <span className={"qv-snip-rest" + (s.cutEnd ? " qv-snip-cut-end" : "")}>
        {highlight(rest, query).map((p, i) => (p.bold ? <b key={i}>{p.text}</b> : p.text))}
      </span>
    </span>
  );
}

// One hit: avatar, "{who} in {title}" or the title, its time, and the snippet (or "Attachment").
export function SearchHitRow(props: {
  hit: SearchHit;
  chat: ChatSummary | null;
  query: string;
  display: HitDisplay;
  onSelect: (jump: Jump) => void;
}) {
  const { hit, chat, display } = props;
  const title = chat ? display.conversationTitle(chat) : "Unknown";
  const who = chat?.is_group ? hitWho(hit, display.handleLabel) : null;
  const first = who !== null ? `${who} in ${title}` : title;
  const text = shownText(hit.text);
  return (
    <button
      type="button"
      className="qv-hit"
      title="Open the conversation at this message"
      onClick={() => props.onSelect(jumpOf(hit, props.query))}
    >
      <span className="qv-hit-avatar">{display.avatar(chat)}</span>
      <span className="qv-hit-body">
        <span className="qv-hit-head">
          {/* A name alone reads in its own direction; inside "{who} in {title}" each name is isolated. */}
          <span className="qv-hit-title" title={first} dir={who === null ? "auto" : undefined}>
            {who === null ? (
              title
            ) : (
              <>
                <bdi>{who}</bdi> in <bdi>{title}</bdi>
              </>
            )}
          </span>
          <span className="qv-hit-time">{display.listTimeLabel(hit.date_ms)}</span>
        </span>
        {text !== "" ? (
          <Snippet text={text} query={props.query} title={text} />
        ) : (
          <span className="qv-hit-text">
            <i className="qv-hit-attachment">Attachment</i>
          </span>
        )}
      </span>
    </button>
  );
}

// The "Messages" section under the conversation rows: heading, "Searching…" and the hit rows.
export function SearchHits(props: {
  search: SearchController;
  chats: ChatSummary[];
  display: HitDisplay;
  onJump: (jump: Jump) => void;
}) {
  const s = useSearchState(props.search);
  const byId = useMemo(() => new Map(props.chats.map((c) => [c.id, c])), [props.chats]);
  const active = s.query.trim() !== "" || filtersSet(s);
  if (!active) return null;
  return (
    <section className="qv-hits" aria-label="Messages">
      {(s.searching || s.hits.length > 0) && <div className="qv-section-heading">Messages</div>}
      {s.searching && s.hits.length === 0 && <p className="qv-hits-note">Searching…</p>}
      {s.hits.map((hit) => (
        <SearchHitRow
          key={`${hit.chat_id}:${hit.message_id}`}
          hit={hit}
          chat={byId.get(hit.chat_id) ?? null}
          query={s.query}
          display={props.display}
          onSelect={props.onJump}
        />
      ))}
    </section>
  );
}

// Moves the focus into the search field (the "find" menu item).
export function useFindFocus(): { inputRef: RefObject<HTMLInputElement | null>; focusSearch: () => void } {
  const inputRef = useRef<HTMLInputElement | null>(null);
  return { inputRef, focusSearch: () => inputRef.current?.focus() };
}
