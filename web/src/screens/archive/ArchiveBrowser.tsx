// Archive browser: one backup's chat list and its conversation pane. Loads the statistics,
// groups, conversations and contacts, asks for the password of a locked encrypted backup, loads
// the messages of the selected conversation (a newer selection's answer wins), and mounts the
// message search and the exports of the open conversation.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { attempt, failureText, isLocked, listen } from "../../bridge";
import type { BackupStats, ChatSummary, Group, MessageOut } from "../../bridge/records";
import { ConversationAvatar } from "../../components/Avatar";
import { BusyOverlay } from "../../components/BusyOverlay";
import { StableWidthLabel } from "../../components/StableWidthLabel";
import { dragColumn, usePersistedWidth } from "../../components/panes";
import {
  archiveTimestamp,
  archiveTimestampLabel,
  conversationTitle,
  handleLabel,
  listTimeLabel,
  shortDateLabel,
  visibleChats,
  type Contacts,
} from "../../display";
import { attachmentData } from "../../state/caches";
import { createSequencer } from "../../state/sequence";
import { KEYS } from "../../storage";
import { summaries } from "../AiPanel";
import { ChatList } from "../ChatList";
import { ContactCard, Lightbox } from "../ContactCard";
import { ConversationView, type ScrollTarget } from "../Conversation";
import { ExportAllDialog } from "../exports/ExportAllDialog";
import { ExportMenu } from "../exports/ExportMenu";
import type { PrintRules } from "../exports/printAssets";
import { useExports } from "../exports/useExports";
import { GroupChip } from "../groups/GroupChip";
import { SearchField, SearchFiltersPanel, SearchHits, useFindFocus, useSearchController, useSearchState, type HitDisplay } from "../Search";
import {
  attachmentKind,
  attachmentSizeLabel,
  dataUrlText,
  fileNameOf,
  isImage,
  isVcard,
  KIND_ICON,
  KIND_LABEL,
  parseVcard,
} from "../attachmentModel";
import { filtersSet, searchListing } from "../searchModel";

export interface ArchiveBrowserProps {
  udid: string;
  embedded: boolean;
  soloChatId?: number;
  initialScrollTarget?: ScrollTarget;
  initialOpening: boolean;
  onGroupsChanged: () => void;
}

export function ArchiveBrowser(props: ArchiveBrowserProps) {
  const { udid } = props;
  const solo = props.soloChatId !== undefined;
  const [chats, setChats] = useState<ChatSummary[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [locked, setLocked] = useState(false);
  const [firstLoadDone, setFirstLoadDone] = useState(false);
  const [contacts, setContacts] = useState<Contacts>({});
  const [stats, setStats] = useState<BackupStats | null>(null);
  const [groups, setGroups] = useState<Group[]>([]);
  const [selectedId, setSelectedId] = useState<number | null>(props.soloChatId ?? null);
  const [loadedId, setLoadedId] = useState<number | null>(null);
  const [messages, setMessages] = useState<MessageOut[]>([]);
  const [messageError, setMessageError] = useState<string | null>(null);
  const [deletedOnly, setDeletedOnly] = useState(false);
  const [groupId, setGroupId] = useState<string | null>(null);
  const [scrollTarget, setScrollTarget] = useState<ScrollTarget | null>(props.initialScrollTarget ?? null);
  const [password, setPassword] = useState("");
  const [unlocking, setUnlocking] = useState(false);
  const [unlockError, setUnlockError] = useState<string | null>(null);
  const [opening, setOpening] = useState(props.initialOpening);
  const [lightbox, setLightbox] = useState<string | null>(null);
  const [card, setCard] = useState<number | null>(null);
  const [width, setWidth] = usePersistedWidth(KEYS.chatListWidth, 288, 220, 640);

  const seq = useMemo(() => createSequencer(), []);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      seq.drop("messages");
    };
  }, [seq]);

  const loadStats = useCallback(() => {
    attempt("backup_stats", { udid }).then((o) => alive.current && o.ok && setStats(o.value));
  }, [udid]);

  const loadChats = useCallback(() => {
    setLoading(true);
    setLoadError(null);
    attempt("list_chats", { udid }).then((o) => {
      if (!alive.current) return;
      if (o.ok) {
        setChats(o.value);
        setLocked(false);
        void summaries.loadStored(udid);
      } else if (isLocked(o.error)) {
        setLocked(true);
      } else {
        setLoadError(failureText(o.error));
      }
      setLoading(false);
      setFirstLoadDone(true);
    });
  }, [udid]);

  // After an unlock a failure leaves the map as it was; at the start it empties it.
  const loadContacts = useCallback(
    (keepOnFailure: boolean) => {
      attempt("list_contacts", { udid }).then((o) => {
        if (!alive.current) return;
        if (o.ok) setContacts(o.value);
        else if (!keepOnFailure) setContacts({});
      });
    },
    [udid],
  );

  useEffect(() => {
    loadStats();
    attempt("list_groups").then((o) => alive.current && o.ok && setGroups(o.value));
    loadChats();
    loadContacts(false);
  }, [loadStats, loadChats, loadContacts]);

  useEffect(() => {
    if (firstLoadDone && !locked) attempt("prewarm_search_index", { udid });
  }, [firstLoadDone, locked, udid]);

  useEffect(() => {
    if (opening && (loadError !== null || !loading)) setOpening(false);
  }, [opening, loadError, loading]);

  // The messages of the selected conversation; the one already held is not asked again.
  useEffect(() => {
    if (selectedId === null || selectedId === loadedId) return;
    setMessageError(null);
    setMessages([]);
    seq
      .run("messages", () => attempt("list_messages", { udid, chatId: selectedId }))
      .then((r) => {
        if (!r.current || !alive.current) return;
        if (r.value.ok) {
          setMessages(r.value.value);
          setLoadedId(selectedId);
        } else {
          setMessageError(failureText(r.value.error));
        }
      });
    // loadedId is read, not watched: a finished load must not start another.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selectedId, udid, seq]);

  const unlock = async () => {
    if (password === "" || unlocking) return;
    setUnlocking(true);
    setUnlockError(null);
    const o = await attempt("unlock_backup", { udid, password });
    if (!alive.current) return;
    if (o.ok) {
      setPassword("");
      setOpening(true);
      loadChats();
      loadContacts(true);
      // The statistics failed while the backup was locked.
      loadStats();
    } else {
      setUnlockError(failureText(o.error));
    }
    setUnlocking(false);
  };

  const search = useSearchController({ udid, selectedChatId: selectedId, deletedOnly });
  const s = useSearchState(search);
  const searchFiltered = filtersSet(s);
  const { inputRef, focusSearch } = useFindFocus();
  const rows = useMemo(
    () => visibleChats(chats, groups, contacts, { deletedOnly, groupId, query: s.query, searchFiltersSet: searchFiltered }),
    [chats, groups, contacts, deletedOnly, groupId, s.query, searchFiltered],
  );
  const listing = searchListing(s, {
    visibleRows: rows.length,
    loading,
    hasError: loadError !== null,
    conversationCount: chats.length,
  });
  const hitDisplay = useMemo<HitDisplay>(
    () => ({
      conversationTitle: (c) => conversationTitle(c, contacts),
      handleLabel: (h) => handleLabel(h, contacts),
      listTimeLabel: (ms) => listTimeLabel(ms),
      avatar: (chat) => <ConversationAvatar udid={udid} chat={chat} contacts={contacts} size={36} />,
    }),
    [udid, contacts],
  );
  const shown = useMemo(
    () => messages.filter((m) => m.is_deleted === deletedOnly),
    [messages, deletedOnly],
  );
  const selectedChat = chats.find((c) => c.id === selectedId) ?? null;
  const paneTitle = selectedChat ? conversationTitle(selectedChat, contacts) : "";
  const messagesLoading = selectedId !== null && selectedId !== loadedId;

  const printRules = useMemo<PrintRules>(
    () => ({
      conversationTitle: (c) => conversationTitle(c, contacts),
      handleLabel: (h) => handleLabel(h, contacts),
      shortDateLabel: (ms) => shortDateLabel(ms),
      isImage,
      isVcard,
      attachmentLine: (a) => {
        const k = attachmentKind(a);
        const n = fileNameOf(a.filename);
        const z = attachmentSizeLabel(a.total_bytes);
        return `${KIND_ICON[k]} ${KIND_LABEL[k]}` + (n ? `: ${n}` : "") + (z ? ` (${z})` : "") + (a.path ? "" : " (not in backup)");
      },
      contactFile: async (u, path) => {
        const url = await attachmentData(u, path);
        return url ? parseVcard(dataUrlText(url)) : null;
      },
    }),
    [contacts],
  );
  const stamp = archiveTimestamp(udid);
  // Exports act on the loaded messages only, never on a half-loaded selection.
  const exportChat = messagesLoading || messageError !== null ? null : selectedChat;
  const exports = useExports(
    {
      udid,
      chat: exportChat,
      title: exportChat ? conversationTitle(exportChat, contacts) : "",
      shown,
      hiddenDeleted: deletedOnly ? 0 : messages.length - shown.length,
      contacts,
      archivedLabel: stamp ? archiveTimestampLabel(stamp) : null,
    },
    printRules,
  );

  // The application menu's find, print and export items act on this browser.
  const onMenu = useRef<(id: string) => void>(() => {});
  onMenu.current = (id) => (id === "find" ? focusSearch() : exports.menu(id));
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    listen("menu", (id) => onMenu.current(id))
      .then((u) => (gone ? u() : (unlisten = u)))
      .catch(() => {});
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  // After the group chip changed an assignment: this browser's groups, then the host's.
  const groupsChanged = () => {
    attempt("list_groups").then((o) => {
      if (alive.current && o.ok) setGroups(o.value);
      props.onGroupsChanged();
    });
  };

  const select = useCallback((id: number) => {
    setSelectedId(id);
    setScrollTarget(null);
  }, []);
  const toggleDeleted = () => {
    const on = !deletedOnly;
    setDeletedOnly(on);
    setGroupId(null);
    if (on) {
      const chat = chats.find((c) => c.id === selectedId);
      if (!chat || chat.deleted_count === 0) setSelectedId(null);
    }
  };

  const columns = useRef<HTMLDivElement>(null);
  const startDrag = (e: React.MouseEvent) => dragColumn(e, (x) => setWidth(x - (columns.current?.getBoundingClientRect().left ?? 0)));

  let body;
  if (locked) {
    body = (
      <UnlockForm
        password={password}
        onPassword={setPassword}
        unlocking={unlocking}
        error={unlockError}
        onSubmit={unlock}
      />
    );
  } else if (!firstLoadDone) {
    body = <div className="qv-browser-empty" />;
  } else {
    body = (
      <div className="qv-columns" ref={columns}>
        {!solo && (
          <>
            <div className="qv-chatlist-column" style={{ width }}>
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
                searchField={<SearchField search={search} inputRef={inputRef} />}
                searchPanel={<SearchFiltersPanel search={search} hasSelection={selectedId !== null} />}
                hits={
                  <SearchHits
                    search={search}
                    chats={chats}
                    display={hitDisplay}
                    onJump={({ chatId, target }) => {
                      setSelectedId(chatId);
                      setScrollTarget(target);
                    }}
                  />
                }
                chatsHeading={listing.chatsHeading}
                emptyText={listing.emptyText}
                onExportAll={exports.openExportAll}
                onSelect={select}
                onAll={() => {
                  setGroupId(null);
                  setDeletedOnly(false);
                }}
                onDeleted={toggleDeleted}
                onGroup={(id) => {
                  setGroupId((g) => (g === id ? null : id));
                  setDeletedOnly(false);
                }}
              />
            </div>
            <div className="qv-drag" role="separator" aria-orientation="vertical" aria-label="Resize the chat list" onMouseDown={startDrag} />
          </>
        )}
        <div className="qv-pane">
          {selectedId === null ? (
            <div className="qv-center qv-muted">Select a conversation</div>
          ) : messageError !== null ? (
            <div className="qv-center qv-error">{messageError}</div>
          ) : messagesLoading ? (
            <div className="qv-center qv-muted">Loading messages…</div>
          ) : (
            <>
              <div className="qv-pane-header">
                <span className="qv-pane-title" title={paneTitle}>
                  {paneTitle}
                </span>
                {selectedChat && (
                  <GroupChip key={selectedChat.id} chat={selectedChat} backupId={udid} groups={groups} onChanged={groupsChanged} />
                )}
                {exportChat && <ExportMenu exports={exports} />}
              </div>
              <ConversationView
                key={loadedId ?? undefined}
                udid={udid}
                chat={selectedChat}
                shown={shown}
                contacts={contacts}
                isGroup={selectedChat?.is_group ?? false}
                deletedOnly={deletedOnly}
                scrollTarget={scrollTarget}
                onImage={setLightbox}
                onContact={setCard}
              />
            </>
          )}
        </div>
      </div>
    );
  }

  return (
    <div className="qv-browser">
      {(unlocking || opening) && (
        <BusyOverlay
          message={unlocking ? "Unlocking & decrypting…" : "Opening your messages…"}
          onCancel={() => {
            setUnlocking(false);
            setOpening(false);
          }}
        />
      )}
      {body}
      {exports.layout}
      <ExportAllDialog exports={exports} conversations={chats} />
      {lightbox && <Lightbox src={lightbox} onClose={() => setLightbox(null)} />}
      {card !== null && <ContactCard udid={udid} contactId={card} onClose={() => setCard(null)} />}
    </div>
  );
}

function LockIcon() {
  return (
    <svg width="44" height="44" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5">
      <rect x="5" y="10.5" width="14" height="10" rx="2" />
      <path d="M8 10.5V7.5a4 4 0 0 1 8 0v3" />
    </svg>
  );
}

function UnlockForm(props: {
  password: string;
  onPassword: (p: string) => void;
  unlocking: boolean;
  error: string | null;
  onSubmit: () => void;
}) {
  return (
    <div className="qv-center">
      <form
        className="qv-unlock"
        onSubmit={(e) => {
          e.preventDefault();
          props.onSubmit();
        }}
      >
        <LockIcon />
        <h2>Encrypted Backup</h2>
        <p>This backup is encrypted. Enter the backup password you set on your iPhone to open it.</p>
        <input
          type="password"
          autoFocus
          placeholder="Backup password"
          value={props.password}
          onChange={(e) => props.onPassword(e.currentTarget.value)}
        />
        {props.error && <div className="qv-error">{props.error}</div>}
        <button
          type="submit"
          className="qv-button qvl-cta"
          title="Decrypt this backup with its password"
          disabled={props.password === "" || props.unlocking}
        >
          <StableWidthLabel labels={["Unlock", "Unlocking…"]} current={props.unlocking ? "Unlocking…" : "Unlock"} />
        </button>
        <p className="qv-muted qv-small">
          Quillvault remembers this for the session, so you won't be asked again for this device until you quit. It's kept in
          memory only, never written to disk.
        </p>
      </form>
    </div>
  );
}
