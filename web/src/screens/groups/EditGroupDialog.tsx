// The edit-group dialog: a group's name, note and marker, saved whole through update_group.
import { useState } from "react";
import { attempt, failureText } from "../../bridge";
import { message } from "../../bridge/dialogs";
import type { Group } from "../../bridge/records";
import { Modal } from "../../components/Modal";
import { StableWidthLabel } from "../../components/StableWidthLabel";
import { editedGroup } from "./groupModel";
import { GroupPreview, MarkerPicker } from "./Marker";

// Contract: `onSaved` once the backend holds the change (the host closes and reloads);
// `onClose` on Cancel or Escape.
export function EditGroupDialog(props: { group: Group; onClose: () => void; onSaved: () => void }) {
  const g = props.group;
  const [name, setName] = useState(g.name);
  const [colour, setColour] = useState(g.color);
  const [emoji, setEmoji] = useState(g.icon ?? "");
  const [note, setNote] = useState(g.note ?? "");
  const [saving, setSaving] = useState(false);
  const named = name.trim() !== "";

  const save = async () => {
    if (saving || !named) return;
    setSaving(true);
    const o = await attempt("update_group", { group: editedGroup(g, { name, colour, emoji, note }) });
    if (o.ok) {
      props.onSaved();
      return;
    }
    await message(failureText(o.error), { title: "Couldn't save group", kind: "error" }).catch(() => {});
    setSaving(false);
  };

  return (
    <Modal label={`Edit ${g.name}`} onCancel={() => !saving && props.onClose()} className="qv-edit-group">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <div className="qv-edit-heading">Edit group</div>
        <GroupPreview name={name} colour={colour} emoji={emoji} caption={note} />
        <label className="qv-field">
          <span>Name</span>
          <input type="text" data-autofocus placeholder="Group name" value={name} onChange={(e) => setName(e.currentTarget.value)} />
        </label>
        <label className="qv-field">
          <span>Note</span>
          <input type="text" placeholder="Optional, shown under the name" value={note} onChange={(e) => setNote(e.currentTarget.value)} />
        </label>
        <div className="qv-field">
          <span>Icon</span>
          <MarkerPicker colour={colour} onColour={setColour} emoji={emoji} onEmoji={setEmoji} />
        </div>
        <div className="qv-dialog-foot">
          <button type="button" className="qv-button" title="Close without saving changes" disabled={saving} onClick={props.onClose}>
            Cancel
          </button>
          <button
            type="submit"
            className="qv-button qvl-cta"
            disabled={saving || !named}
            title={named ? "Save these changes to the group" : "Enter a group name first"}
          >
            <StableWidthLabel labels={["Save", "Saving…"]} current={saving ? "Saving…" : "Save"} />
          </button>
        </div>
      </form>
    </Modal>
  );
}
