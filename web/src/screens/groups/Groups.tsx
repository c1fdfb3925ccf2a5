// Groups: the group view across devices and archives, the edit-group dialog and the group chip
// of a conversation.
import type { Group } from "../../bridge/records";
import type { MainController, MainState } from "../main/mainState";
import { EditGroupDialog } from "./EditGroupDialog";
import { GroupView as GroupViewBody } from "./GroupView";

export { GroupChip } from "./GroupChip";
export { GroupMarker } from "./Marker";

// The group view of the selected group, in the main view.
export function GroupView(p: { c: MainController; group: Group }) {
  const { c, group } = p;
  return (
    <GroupViewBody
      group={group}
      onEditColorName={() => c.set({ editingGroup: group.id })}
      onDeleted={() => {
        c.set({ selectedGroup: null });
        void c.loadGroups();
      }}
      onGroupsChanged={() => void c.loadGroups()}
    />
  );
}

// The edit-group dialog while a group is being edited; saving reloads the groups.
export function GroupEditing(p: { c: MainController; s: MainState }) {
  const group = p.s.editingGroup === null ? undefined : p.s.groups.find((g) => g.id === p.s.editingGroup);
  if (!group) return null;
  return (
    <EditGroupDialog
      key={group.id}
      group={group}
      onClose={() => p.c.set({ editingGroup: null })}
      onSaved={() => {
        p.c.set({ editingGroup: null });
        void p.c.loadGroups();
      }}
    />
  );
}
