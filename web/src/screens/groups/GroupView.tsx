// The group view: a group's conversations across every device's newest archive, the passwords
// of its locked backups, a search over all of its messages, "Export all", "Edit" and "Delete",
// and the chosen conversation in a single-conversation archive browser.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { attempt, failureText, invoke } from "../../bridge";
import { confirm, message, openDialog } from "../../bridge/dialogs";
import type { Group, GroupConversation, LockedBackup } from "../../bridge/records";
import { ConversationAvatar } from "../../components/Avatar";
import { BusyOverlay } from "../../components/BusyOverlay";
import { announce } from "../../components/announce";
import { useFocusBackWhenDone } from "../../components/focusBack";
import { StableWidthLabel } from "../../components/StableWidthLabel";
import { menuKeyDown } from "../../components/menuKeys";
import { dragColumn, usePersistedWidth } from "../../components/panes";
import { usePopupMenu } from "../../components/popupMenu";
import { handleLabel, listTimeLabel, shownText } from "../../display";
import { KEYS } from "../../storage";
import { ArchiveBrowser } from "../archive/ArchiveBrowser";
import type { ScrollTarget } from "../Conversation";
import { SearchHitRow, type HitDisplay, type Jump } from "../Search";
import { hitCountText, SEARCH_PAUSE_MS } from "../searchModel";
import { csvTranscript, exportProgressText, progressWorthTelling, textTranscript, uniqueName } from "../exports/exportModel";
import { failed, succeeded } from "../exports/Exports";
import {
  chatIdsByBackup,
  deleteGroupText,
  exportedText,
  filterConversations,
  groupSearchFilters,
  mergeHits,
  sameConversation,
  statusLine,
  titleOf,
  unlockTexts,
  type ContactsByBackup,
  type GroupHit,
} from "./groupModel";
import { LockIcon } from "../main/icons";
import { GroupMarker } from "./Marker";
import "../../styles/groups.css";

export interface GroupViewProps {
  group: Group;
  // Opens the edit-group dialog for this group.
  onEditColorName: () => void;
  // After the group was deleted.
  onDeleted: () => void;
  // The groups changed (a chip in the conversation assigned or took out a conversation).
  onGroupsChanged: () => void;
}

export function GroupView(props: GroupViewProps) {
  const { group } = props;
  const groupId = group.id;
  const [conversations, setConversations] = useState<GroupConversation[]>([]);
  const [locked, setLocked] = useState<LockedBackup[]>([]);
  const [contacts, setContacts] = useState<ContactsByBackup>({});
  const [loading, setLoading] = useState(true);
  const [selected, setSelected] = useState<GroupConversation | null>(null);
  const [target, setTarget] = useState<ScrollTarget | null>(null);
  const [query, setQuery] = useState("");
  const [hits, setHits] = useState<GroupHit[]>([]);
  const [searching, setSearching] = useState(false);
  const [passwords, setPasswords] = useState<Record<string, string>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [unlocking, setUnlocking] = useState<string | null>(null);
  const [overlayHidden, setOverlayHidden] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [width, setWidth] = usePersistedWidth(KEYS.groupPaneWidth, 320, 220, 640);

  const alive = useRef(true);
  const loads = useRef(0);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // One load of the group's conversations and their backups' contacts; a newer load wins.
  const load = useCallback(async () => {
    const ticket = ++loads.current;
    const current = () => alive.current && ticket === loads.current;
    const r = await attempt("group_conversations", { groupId });
    if (!current()) return;
    if (r.ok) {
      const list = r.value.conversations;
      setConversations(list);
      setLocked(r.value.locked);
      setSelected((sel) => (sel ? (list.find((c) => sameConversation(c, sel)) ?? null) : null));
      const ids = [...new Set(list.map((c) => c.backup_id))];
      const maps = await Promise.all(
        ids.map(async (id) => {
          const o = await attempt("list_contacts", { udid: id });
          return [id, o.ok ? o.value : {}] as const;
        }),
      );
      if (!current()) return;
      setContacts(Object.fromEntries(maps));
    }
    setLoading(false);
  }, [groupId]);

  useEffect(() => {
    void load();
  }, [load]);

  const reload = useCallback(() => {
    props.onGroupsChanged();
    setLoading(true);
    void load();
    // The host's callback is read when a change comes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [load]);

  // The group's messages: every backup searched side by side after a pause, merged once all
  // have answered; a newer query or list discards the older search.
  const q = query.trim();
  useEffect(() => {
    if (q === "" || conversations.length === 0) {
      setHits([]);
      setSearching(false);
      return;
    }
    setSearching(true);
    let live = true;
    const timer = setTimeout(async () => {
      const results = await Promise.all(
        chatIdsByBackup(conversations).map(async ([backupId, ids]) => {
          const o = await attempt("search_messages", { udid: backupId, query: q, filters: groupSearchFilters(ids) });
          return { backupId, hits: o.ok ? o.value : [], ok: o.ok };
        }),
      );
      if (!live || !alive.current) return;
      const merged = mergeHits(results);
      setHits(merged);
      setSearching(false);
      // A search that every backup failed shows no hits and says nothing, as in the archive browser.
      if (results.some((r) => r.ok)) announce(hitCountText(merged.length));
    }, SEARCH_PAUSE_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [q, conversations]);

  const unlock = async (backupId: string) => {
    const password = passwords[backupId] ?? "";
    if (password === "" || unlocking !== null) return;
    setUnlocking(backupId);
    setOverlayHidden(false);
    setErrors((e) => ({ ...e, [backupId]: "" }));
    const o = await attempt("unlock_backup", { udid: backupId, password });
    if (!alive.current) return;
    if (!o.ok) {
      setErrors((e) => ({ ...e, [backupId]: "That password didn't work." }));
      setUnlocking(null);
      return;
    }
    setPasswords(({ [backupId]: _, ...rest }) => rest);
    await load();
    if (alive.current) setUnlocking(null);
  };

  const exportAll = async (kind: "csv" | "txt") => {
    if (conversations.length === 0) return;
    const folder = await openDialog({ directory: true, title: `Export ${group.name}` }).catch(() => null);
    if (typeof folder !== "string" || folder === "") return;
    setExporting(true);
    try {
      const used = new Set<string>();
      for (const [index, c] of conversations.entries()) {
        if (progressWorthTelling(index + 1, conversations.length)) announce(exportProgressText(index + 1, conversations.length));
        const all = await invoke("list_messages", { udid: c.backup_id, chatId: c.chat.id });
        const kept = all.filter((m) => !m.is_deleted);
        const book = contacts[c.backup_id] ?? {};
        const contents = kind === "csv" ? csvTranscript(kept, book) : textTranscript(kept, book);
        const name = uniqueName(titleOf(c, contacts), used);
        await invoke("save_text_file", { path: `${folder}/${name}.${kind}`, contents });
      }
      await succeeded(exportedText(conversations.length, group.name), "Export complete");
    } catch (e) {
      await failed("Export failed", e).catch(() => {});
    } finally {
      if (alive.current) setExporting(false);
    }
  };

  const remove = async () => {
    const yes = await confirm(deleteGroupText(group.name), {
      title: "Delete group",
      kind: "warning",
      okLabel: "Delete",
      cancelLabel: "Cancel",
    }).catch(() => false);
    if (!yes) return;
    const o = await attempt("delete_group", { id: groupId });
    if (o.ok) props.onDeleted();
    else await message(failureText(o.error), { title: "Couldn't delete group", kind: "error" }).catch(() => {});
  };

  const shown = useMemo(() => filterConversations(conversations, contacts, q), [conversations, contacts, q]);
  const displays = useMemo(() => {
    const out = new Map<string, HitDisplay>();
    for (const id of new Set(conversations.map((c) => c.backup_id))) {
      const book = contacts[id] ?? {};
      out.set(id, {
        conversationTitle: (chat) => titleOf({ backup_id: id, chat }, contacts),
        handleLabel: (h) => handleLabel(h, book),
        listTimeLabel: (ms) => listTimeLabel(ms),
        avatar: (chat) => <ConversationAvatar udid={id} chat={chat} contacts={book} size={36} />,
      });
    }
    return out;
  }, [conversations, contacts]);

  const select = (c: GroupConversation, t: ScrollTarget | null) => {
    setSelected(c);
    setTarget(t);
  };
  const chooseHit = (backupId: string, jump: Jump) => {
    const c = conversations.find((x) => x.backup_id === backupId && x.chat.id === jump.chatId);
    if (c) select(c, jump.target);
  };

  const root = useRef<HTMLDivElement>(null);
  const startDrag = (e: React.MouseEvent) => dragColumn(e, (x) => setWidth(x - (root.current?.getBoundingClientRect().left ?? 0)));

  const isLocked = locked.length > 0;
  let list;
  if (loading) list = <p className="qv-muted qv-pad">Loading…</p>;
  else if (isLocked)
    list = (
      <div className="qv-group-locked qv-muted">
        <LockIcon size={28} />
        <span>Locked</span>
      </div>
    );
  else if (conversations.length === 0)
    list = (
      <div className="qv-pad">
        <p className="qv-group-empty">No conversations yet.</p>
        <p className="qv-muted">Open a conversation and use the group chip in its header to add it here.</p>
      </div>
    );
  else if (shown.length === 0 && !searching && hits.length === 0)
    list = <p className="qv-muted qv-pad">No matches for "{q}" in this group.</p>;
  else
    list = (
      <>
        {q !== "" && shown.length > 0 && <div className="qv-section-heading">Conversations</div>}
        {shown.map((c) => {
          const on = selected !== null && sameConversation(c, selected);
          const book = contacts[c.backup_id] ?? {};
          const preview = shownText(c.chat.last_message_preview);
          return (
            <button
              key={`${c.backup_id}:${c.chat.id}`}
              type="button"
              className={"qv-chatrow" + (on ? " qv-chatrow-selected" : "")}
              title="Read this conversation here"
              data-backup-id={c.backup_id}
              data-chat-id={c.chat.id}
              onClick={() => select(c, null)}
            >
              <ConversationAvatar udid={c.backup_id} chat={c.chat} contacts={book} size={36} />
              <span className="qv-chatrow-text">
                <span className="qv-chatrow-top">
                  <span className="qv-chatrow-title" title={titleOf(c, contacts)}>
                    {titleOf(c, contacts)}
                  </span>
                </span>
                {preview !== "" && <span className="qv-chatrow-preview qv-one-line">{preview}</span>}
              </span>
            </button>
          );
        })}
        {q !== "" && (searching || hits.length > 0) && (
          <section className="qv-hits" aria-label="Messages">
            <div className="qv-section-heading">Messages</div>
            {searching ? (
              <p className="qv-hits-note">Searching…</p>
            ) : (
              hits.map((hit) => (
                <SearchHitRow
                  key={`${hit.backup_id}:${hit.chat_id}:${hit.message_id}`}
                  hit={hit}
                  chat={conversations.find((c) => c.backup_id === hit.backup_id && c.chat.id === hit.chat_id)?.chat ?? null}
                  query={q}
                  display={displays.get(hit.backup_id)!}
                  onSelect={(jump) => chooseHit(hit.backup_id, jump)}
                />
              ))
            )}
          </section>
        )}
      </>
    );

  let right = null;
  if (!loading && isLocked) {
    right = (
      <UnlockPanel
        locked={locked}
        passwords={passwords}
        errors={errors}
        unlocking={unlocking}
        onPassword={(id, p) => setPasswords((s) => ({ ...s, [id]: p }))}
        onSubmit={(id) => void unlock(id)}
      />
    );
  } else if (selected) {
    right = (
      <ArchiveBrowser
        key={`${selected.backup_id}:${selected.chat.id}:${target?.messageId ?? ""}`}
        udid={selected.backup_id}
        soloChatId={selected.chat.id}
        initialScrollTarget={target ?? undefined}
        embedded
        initialOpening={false}
        onGroupsChanged={reload}
      />
    );
  } else if (!loading && conversations.length > 0) {
    right = <div className="qv-center qv-muted">Select a conversation</div>;
  }

  return (
    <div className="qv-groupview" ref={root}>
      {unlocking !== null && !overlayHidden && <BusyOverlay message="Unlocking & decrypting…" onCancel={() => setOverlayHidden(true)} />}
      <div className="qv-group-pane" style={{ width }}>
        <div className="qv-group-head">
          <div className="qv-group-title">
            <GroupMarker emoji={group.icon} colour={group.color} size={15} />
            <h2>{group.name}</h2>
          </div>
          <div className="qv-group-status qv-muted">
            {statusLine({ loading, locked: locked.length, conversations: conversations.length, note: group.note })}
          </div>
          <div className="qv-group-actions">
            <ExportAllMenu
              disabled={exporting || conversations.length === 0 || isLocked}
              exporting={exporting}
              locked={isLocked}
              onExport={(kind) => void exportAll(kind)}
            />
            <button type="button" className="qv-button" title="Rename the group or change its color, emoji, or note" onClick={props.onEditColorName}>
              Edit
            </button>
            <button
              type="button"
              className="qv-button qv-group-delete"
              title="Delete this group and its tags. Conversations and archives are not touched"
              onClick={() => void remove()}
            >
              Delete
            </button>
          </div>
          {!isLocked && conversations.length > 0 && (
            <div className="qv-search-field">
              <span className="qv-search-glass" aria-hidden="true">
                ⌕
              </span>
              <input type="search" placeholder="Search this group" aria-label="Search this group" value={query} onChange={(e) => setQuery(e.target.value)} />
            </div>
          )}
        </div>
        <div className="qv-group-list">{list}</div>
      </div>
      <div className="qv-drag" role="separator" aria-orientation="vertical" aria-label="Resize the group's list" onMouseDown={startDrag} />
      <div className="qv-group-right">{right}</div>
    </div>
  );
}

function ExportAllMenu(props: { disabled: boolean; exporting: boolean; locked: boolean; onExport: (kind: "csv" | "txt") => void }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  usePopupMenu(open, () => setOpen(false), menu, button);
  // The button is disabled while the export runs.
  useFocusBackWhenDone(props.exporting, button);
  const item = (label: string, title: string, kind: "csv" | "txt") => (
    <button
      type="button"
      role="menuitem"
      tabIndex={-1}
      title={title}
      onClick={() => {
        setOpen(false);
        props.onExport(kind);
      }}
    >
      {label}
    </button>
  );
  return (
    <span className="qv-export">
      <button
        ref={button}
        type="button"
        className="qv-button"
        disabled={props.disabled}
        aria-haspopup="menu"
        aria-expanded={open}
        title={
          props.locked
            ? "Unlock every device first: exports never include a partial group"
            : "Save every conversation in this group as files, one per conversation"
        }
        onClick={() => setOpen((o) => !o)}
      >
        <StableWidthLabel labels={["Export all ▾", "Exporting…"]} current={props.exporting ? "Exporting…" : "Export all ▾"} />
      </button>
      {open && (
        <div
          ref={menu}
          className="qv-export-menu qv-export-menu-left"
          role="menu"
          aria-label="Export all conversations"
          onKeyDown={(e) => menuKeyDown(e, () => setOpen(false), button.current)}
        >
          {item("CSV…", "Spreadsheet files: open in Excel or Numbers", "csv")}
          {item("Plain text…", "Readable transcript files", "txt")}
        </div>
      )}
    </span>
  );
}

function UnlockPanel(props: {
  locked: LockedBackup[];
  passwords: Record<string, string>;
  errors: Record<string, string>;
  unlocking: string | null;
  onPassword: (backupId: string, password: string) => void;
  onSubmit: (backupId: string) => void;
}) {
  const t = unlockTexts(props.locked.map((l) => l.name));
  const several = props.locked.length > 1;
  return (
    <div className="qv-center">
      <div className="qv-unlock">
        <LockIcon size={44} />
        <h2>{t.heading}</h2>
        <p>{t.body}</p>
        {props.locked.map((l, i) => {
          const password = props.passwords[l.backup_id] ?? "";
          const label = t.button(l.name);
          return (
            <form
              key={l.backup_id}
              className="qv-unlock-form"
              data-backup-id={l.backup_id}
              onSubmit={(e) => {
                e.preventDefault();
                props.onSubmit(l.backup_id);
              }}
            >
              {several && <h3>{l.name}</h3>}
              <input
                type="password"
                autoFocus={i === 0}
                placeholder="Backup password"
                aria-label={`Backup password for ${l.name}`}
                value={password}
                onChange={(e) => props.onPassword(l.backup_id, e.currentTarget.value)}
              />
              {props.errors[l.backup_id] && <div className="qv-error">{props.errors[l.backup_id]}</div>}
              <button
                type="submit"
                className="qv-button qvl-cta"
                title="Decrypt this backup with its password"
                disabled={props.unlocking !== null || password === ""}
              >
                <StableWidthLabel labels={[label, "Unlocking…"]} current={props.unlocking === l.backup_id ? "Unlocking…" : label} />
              </button>
            </form>
          );
        })}
        <p className="qv-muted qv-small">{t.note}</p>
      </div>
    </div>
  );
}
