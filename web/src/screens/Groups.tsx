// Groups: the group view across devices and archives, the edit-group dialog and the group chip
// of a conversation.
import type { Group } from "../bridge/records";
import type { MainController } from "./main/mainState";

// The group view of the selected group, in the main view.
export function GroupView(_p: { c: MainController; group: Group }) {
  return null;
}
