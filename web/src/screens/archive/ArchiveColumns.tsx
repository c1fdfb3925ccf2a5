// The archive browser's two columns: the chat list (with the search field, its filters and
// hits) beside a drag handle, and the pane of the selected conversation.
import { useEffect, useId, useMemo, useRef, type RefObject } from "react";
import type { MessageOut } from "../../bridge/records";
import { ConversationAvatar } from "../../components/Avatar";
import { PaneDivider } from "../../components/PaneDivider";
import { dragColumn, usePersistedWidth } from "../../components/panes";
import { conversationTitle, handleLabel, listTimeLabel, visibleChats } from "../../display";
import { useStore } from "../../state/store";
import { KEYS } from "../../storage";
import { ChatList } from "../conversation/ChatList";
import type { Exports } from "../exports/useExports";
import { SearchField, SearchFiltersPanel, SearchHits, useSearchState, type HitDisplay } from "../search/Search";
import { filtersSet, searchListing, searchOutcomeText, type SearchController } from "../search/searchModel";
import type { ArchiveController } from "./archiveState";
import { ConversationPane } from "./ConversationPane";

export interface ArchiveColumnsProps {
  udid: string;
  ctl: ArchiveController;
  // A single conversation (the group view's): no chat list.
  solo: boolean;
  search: SearchController;
  inputRef: RefObject<HTMLInputElement | null>;
  shown: MessageOut[];
  exports: Exports;
  onGroupsChanged: () => void;
}

const CHAT_LIST = { def: 288, min: 220, max: 640 };

export function ArchiveColumns(p: ArchiveColumnsProps) {
  const { udid, ctl, search } = p;
  const { chats, groups, contacts, deletedOnly, groupId, loading, loadError, selectedId, stats } = useStore(ctl.store);
  const q = useSearchState(search);
  const searchFiltered = filtersSet(q);
  const [width, setWidth] = usePersistedWidth(KEYS.chatListWidth, CHAT_LIST.def, CHAT_LIST.min, CHAT_LIST.max);
  const listId = useId();
  const rows = useMemo(
    () => visibleChats(chats, groups, contacts, { deletedOnly, groupId, query: q.query, searchFiltersSet: searchFiltered }),
    [chats, groups, contacts, deletedOnly, groupId, q.query, searchFiltered],
  );
  const listing = searchListing(q, { visibleRows: rows.length, loading, hasError: loadError !== null, conversationCount: chats.length });
  // An answer is read out as the list then stands: the matching conversations with the hits.
  useEffect(() => {
    const nothing = chats.length === 0 ? "No conversations found." : "No matches.";
    search.describeAnswers((hits) => searchOutcomeText(rows.length, hits, nothing));
    return () => search.describeAnswers(null);
  }, [search, rows.length, chats.length]);
  const hitDisplay = useMemo<HitDisplay>(
    () => ({
      conversationTitle: (c) => conversationTitle(c, contacts),
      handleLabel: (h) => handleLabel(h, contacts),
      listTimeLabel: (ms) => listTimeLabel(ms),
      avatar: (chat) => <ConversationAvatar udid={udid} chat={chat} contacts={contacts} size={36} />,
    }),
    [udid, contacts],
  );
  const columns = useRef<HTMLDivElement>(null);
  const startDrag = (e: React.MouseEvent) => dragColumn(e, (x) => setWidth(x - (columns.current?.getBoundingClientRect().left ?? 0)));

  return (
    <div className="qv-columns" ref={columns}>
      {!p.solo && (
        <>
          <div className="qv-chatlist-column" id={listId} style={{ width }}>
            <ChatList
              udid={udid}
              chats={chats}
              rows={rows}
              contacts={contacts}
              groups={groups}
              stats={stats}
              loading={loading}
              loadError={loadError}
              selectedId={selectedId}
              deletedOnly={deletedOnly}
              groupId={groupId}
              searchField={<SearchField search={search} inputRef={p.inputRef} />}
              searchPanel={<SearchFiltersPanel search={search} hasSelection={selectedId !== null} />}
              hits={<SearchHits search={search} chats={chats} display={hitDisplay} onJump={({ chatId, target }) => ctl.select(chatId, target)} />}
              chatsHeading={listing.chatsHeading}
              emptyText={listing.emptyText}
              onExportAll={p.exports.openExportAll}
              onSelect={ctl.select}
              onAll={ctl.showAll}
              onDeleted={ctl.toggleDeleted}
              onGroup={ctl.toggleGroup}
            />
          </div>
          <PaneDivider
            className="qv-drag"
            label="Resize the chat list"
            controls={listId}
            value={width}
            min={CHAT_LIST.min}
            max={CHAT_LIST.max}
            onChange={setWidth}
            onMouseDown={startDrag}
          />
        </>
      )}
      <ConversationPane udid={udid} ctl={ctl} shown={p.shown} exports={p.exports} onGroupsChanged={p.onGroupsChanged} />
    </div>
  );
}
