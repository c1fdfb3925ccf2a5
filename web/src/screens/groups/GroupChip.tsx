// The group chip of a conversation header: shows the conversation's group and opens a menu that
// puts it into a group, takes it out, or opens the small dialog that makes a new group and puts
// the conversation there in one step.
import { useRef, useState, type RefObject } from "react";
import { attempt, failureText, type Failure, type Outcome } from "../../bridge";
import { message } from "../../bridge/dialogs";
import type { ChatSummary, Group } from "../../bridge/records";
import { Modal } from "../../components/Modal";
import { useFocusBackWhenDone } from "../../components/focusBack";
import { menuKeyDown } from "../../components/menuKeys";
import { usePopupMenu } from "../../components/popupMenu";
import { assignArgs, groupOf, NEW_GROUP_COLOUR, newGroupArgs } from "./groupModel";
import { GroupMarker, GroupPreview, MarkerPicker } from "./Marker";

// Contract: `onChanged` after every assignment that the backend took (the host reloads its groups).
export function GroupChip(props: { chat: ChatSummary; backupId: string; groups: Group[]; onChanged: () => void }) {
  const { chat, groups } = props;
  const current = groupOf(chat, groups);
  const [open, setOpen] = useState(false);
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState("");
  const [colour, setColour] = useState(NEW_GROUP_COLOUR);
  const [emoji, setEmoji] = useState("");
  const [busy, setBusy] = useState(false);
  const chip = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const addButton = useRef<HTMLButtonElement>(null);

  const reset = () => {
    setOpen(false);
    setCreating(false);
    setName("");
    setColour(NEW_GROUP_COLOUR);
    setEmoji("");
  };
  usePopupMenu(open, reset, menu, chip);
  // "Add & assign" is disabled while busy; after a failure the dialog stays and it takes the focus.
  useFocusBackWhenDone(busy, addButton);

  // One change at a time: the work's outcome either reloads the groups or shows its failure.
  const change = async (failureTitle: string, work: () => Promise<Outcome<unknown, Failure>>) => {
    if (busy) return;
    setBusy(true);
    const o = await work();
    if (o.ok) {
      props.onChanged();
      reset();
    } else {
      await message(failureText(o.error), { title: failureTitle, kind: "error" }).catch(() => {});
    }
    setBusy(false);
  };
  const assignTo = (groupId: string | null) => attempt("assign_chat", assignArgs(chat, props.backupId, groupId));
  const assign = (groupId: string | null) => change("Couldn't update group", () => assignTo(groupId));
  const create = () =>
    change("Couldn't create group", async () => {
      const made = await attempt("create_group", newGroupArgs(name, colour, emoji));
      return made.ok ? assignTo(made.value.id) : made;
    });

  return (
    <span className="qv-group-chip-wrap">
      <button
        ref={chip}
        type="button"
        className={"qv-group-chip" + (current ? "" : " qv-group-chip-none")}
        aria-haspopup="menu"
        aria-expanded={open}
        title={current ? `Group: ${current.name}` : "Assign this conversation to a group"}
        onClick={() => (open ? reset() : setOpen(true))}
      >
        {current ? (
          <>
            <GroupMarker emoji={current.icon} colour={current.color} size={13} />
            <span className="qv-group-chip-name">{current.name}</span>
          </>
        ) : (
          "＋ Group"
        )}
      </button>
      {open && (
        <ChipMenu
          menu={menu}
          chip={chip}
          groups={groups}
          current={current}
          busy={busy}
          onClose={reset}
          onAssign={(groupId) => void assign(groupId)}
          onNewGroup={() => {
            setOpen(false);
            setCreating(true);
          }}
        />
      )}
      {creating && (
        // A form is no menu content: it has a dialog of its own, which gives the focus back to the
        // chip when it closes. Cancel and Escape hide the form only, keeping what was typed.
        <NewGroupDialog
          name={name}
          colour={colour}
          emoji={emoji}
          onName={setName}
          onColour={setColour}
          onEmoji={setEmoji}
          busy={busy}
          addButton={addButton}
          onCancel={() => setCreating(false)}
          onCreate={() => void create()}
        />
      )}
    </span>
  );
}

// The chip's menu: every group (the current one checked, choosing it again takes the
// conversation out), "Remove from …" while it has one, and "New group…".
function ChipMenu(props: {
  menu: RefObject<HTMLDivElement | null>;
  chip: RefObject<HTMLButtonElement | null>;
  groups: Group[];
  current: Group | null;
  busy: boolean;
  onClose: () => void;
  onAssign: (groupId: string | null) => void;
  onNewGroup: () => void;
}) {
  const { groups, current, busy } = props;
  return (
    <div
      ref={props.menu}
      className="qv-export-menu qv-chip-menu"
      role="menu"
      aria-label="Group of this conversation"
      onKeyDown={(e) => menuKeyDown(e, props.onClose, props.chip.current)}
    >
      <div className="qv-chip-menu-list" role="none">
        {groups.length === 0 && (
          <p className="qv-muted qv-chip-menu-empty" role="none">
            No groups yet.
          </p>
        )}
        {groups.map((g) => {
          const on = current?.id === g.id;
          return (
            <button
              key={g.id}
              type="button"
              role="menuitem"
              tabIndex={-1}
              disabled={busy}
              title={on ? `Remove this conversation from ${g.name}` : `Put this conversation in ${g.name}`}
              onClick={() => props.onAssign(on ? null : g.id)}
            >
              <GroupMarker emoji={g.icon} colour={g.color} size={13} />
              <span className="qv-chip-menu-name">{g.name}</span>
              {on && <span className="qv-chip-check">✓</span>}
            </button>
          );
        })}
      </div>
      {current && (
        <button
          type="button"
          role="menuitem"
          tabIndex={-1}
          className="qv-chip-sep"
          disabled={busy}
          title="Take this conversation out of its group. Nothing is deleted"
          onClick={() => props.onAssign(null)}
        >
          Remove from {current.name}
        </button>
      )}
      <button
        type="button"
        role="menuitem"
        tabIndex={-1}
        className="qv-chip-sep"
        title="Create a new group for this conversation"
        onClick={props.onNewGroup}
      >
        ＋ New group…
      </button>
    </div>
  );
}

// The new-group form; what was typed belongs to the chip, so hiding the form keeps it.
function NewGroupDialog(props: {
  name: string;
  colour: string;
  emoji: string;
  onName: (name: string) => void;
  onColour: (colour: string) => void;
  onEmoji: (emoji: string) => void;
  busy: boolean;
  addButton: RefObject<HTMLButtonElement | null>;
  onCancel: () => void;
  onCreate: () => void;
}) {
  const { name, colour, emoji } = props;
  return (
    <Modal label="New group" className="qv-chip-create-dialog" onCancel={props.onCancel}>
      <form
        className="qv-chip-create"
        onSubmit={(e) => {
          e.preventDefault();
          props.onCreate();
        }}
      >
        <GroupPreview name={name} colour={colour} emoji={emoji} caption="" size={36} />
        <input
          type="text"
          data-autofocus
          placeholder="Name (optional, defaults to Group)"
          aria-label="New group name"
          value={name}
          onChange={(e) => props.onName(e.currentTarget.value)}
        />
        <MarkerPicker colour={colour} onColour={props.onColour} emoji={emoji} onEmoji={props.onEmoji} swatch={20} />
        <div className="qv-dialog-foot">
          <button type="button" className="qv-button" title="Close without creating a group" onClick={props.onCancel}>
            Cancel
          </button>
          <button ref={props.addButton} type="submit" className="qv-button qvl-cta" disabled={props.busy} title="Create this group and put the conversation in it">
            Add &amp; assign
          </button>
        </div>
      </form>
    </Modal>
  );
}
