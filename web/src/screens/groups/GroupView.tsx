// The group view: a group's conversations across every device's newest archive, the passwords
// of its locked backups, a search over all of its messages, "Export all", "Edit" and "Delete",
// and the chosen conversation in a single-conversation archive browser.
import { useEffect, useId, useMemo, useRef } from "react";
import { attempt, failureText } from "../../bridge";
import { confirm, message } from "../../bridge/dialogs";
import type { Group, LockedBackup } from "../../bridge/records";
import { BusyOverlay } from "../../components/BusyOverlay";
import { PaneDivider } from "../../components/PaneDivider";
import { StableWidthLabel } from "../../components/StableWidthLabel";
import { dragColumn, usePersistedWidth } from "../../components/panes";
import { useStore } from "../../state/store";
import { KEYS } from "../../storage";
import { ArchiveBrowser } from "../archive/ArchiveBrowser";
import { ExportMenuButton } from "../exports/ExportMenu";
import { LockIcon } from "../main/icons";
import { GroupList } from "./GroupList";
import { deleteGroupText, statusLine, unlockTexts } from "./groupModel";
import { createGroupViewController, type GroupViewController } from "./groupViewState";
import { GroupMarker } from "./Marker";

export interface GroupViewProps {
  group: Group;
  // Opens the edit-group dialog for this group.
  onEditColorName: () => void;
  // After the group was deleted.
  onDeleted: () => void;
  // The groups changed (a chip in the conversation assigned or took out a conversation).
  onGroupsChanged: () => void;
}

const PANE = { def: 320, min: 220, max: 640 };

export function GroupView(props: GroupViewProps) {
  const { group } = props;
  const groupId = group.id;
  const ctl = useMemo(() => createGroupViewController(groupId), [groupId]);
  const s = useStore(ctl.store);
  const [width, setWidth] = usePersistedWidth(KEYS.groupPaneWidth, PANE.def, PANE.min, PANE.max);
  const paneId = useId();
  useEffect(() => ctl.start(), [ctl]);
  const { conversations, locked, loading, selected, target, query, unlocking } = s;
  // A newer query or list discards the older search; spaces around the words change nothing.
  const q = query.trim();
  useEffect(() => ctl.search(q), [ctl, q, conversations]);

  const reload = () => {
    props.onGroupsChanged();
    ctl.set({ loading: true });
    void ctl.load();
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

  const root = useRef<HTMLDivElement>(null);
  const startDrag = (e: React.MouseEvent) => dragColumn(e, (x) => setWidth(x - (root.current?.getBoundingClientRect().left ?? 0)));

  const isLocked = locked.length > 0;
  let right = null;
  if (!loading && isLocked) {
    right = (
      <UnlockPanel
        locked={locked}
        passwords={s.passwords}
        errors={s.errors}
        unlocking={unlocking}
        onPassword={(id, p) => ctl.set((cur) => ({ passwords: { ...cur.passwords, [id]: p } }))}
        onSubmit={(id) => void ctl.unlock(id)}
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
      {unlocking !== null && !s.overlayHidden && <BusyOverlay message="Unlocking & decrypting…" onCancel={() => ctl.set({ overlayHidden: true })} />}
      <div className="qv-group-pane" id={paneId} style={{ width }}>
        <div className="qv-group-head">
          <div className="qv-group-title">
            <GroupMarker emoji={group.icon} colour={group.color} size={15} />
            <h2>{group.name}</h2>
          </div>
          <div className="qv-group-status qv-muted">
            {statusLine({ loading, locked: locked.length, conversations: conversations.length, note: group.note })}
          </div>
          <div className="qv-group-actions">
            <GroupExportMenu ctl={ctl} groupName={group.name} />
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
              <input type="search" placeholder="Search this group" aria-label="Search this group" value={query} onChange={(e) => ctl.set({ query: e.target.value })} />
            </div>
          )}
        </div>
        <div className="qv-group-list">
          <GroupList ctl={ctl} />
        </div>
      </div>
      <PaneDivider
        className="qv-drag"
        label="Resize the group's list"
        controls={paneId}
        value={width}
        min={PANE.min}
        max={PANE.max}
        onChange={setWidth}
        onMouseDown={startDrag}
      />
      <div className="qv-group-right">{right}</div>
    </div>
  );
}

// "Export all": one file per conversation of the group, never of a partly locked group.
function GroupExportMenu(props: { ctl: GroupViewController; groupName: string }) {
  const s = useStore(props.ctl.store);
  const isLocked = s.locked.length > 0;
  const run = (kind: "csv" | "txt") => () => void props.ctl.exportAll(kind, props.groupName);
  return (
    <ExportMenuButton
      label="Export all ▾"
      busyLabel="Exporting…"
      busy={s.exporting}
      disabled={s.exporting || s.conversations.length === 0 || isLocked}
      title={isLocked ? "Unlock every device first: exports never include a partial group" : "Save every conversation in this group as files, one per conversation"}
      menuLabel="Export all conversations"
      menuClassName="qv-export-menu qv-export-menu-left"
      items={[
        { label: "CSV…", title: "Spreadsheet files: open in Excel or Numbers", run: run("csv") },
        { label: "Plain text…", title: "Readable transcript files", run: run("txt") },
      ]}
    />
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
