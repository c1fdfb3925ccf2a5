// Groups: the group list, the group view across devices and archives, the edit-group dialog
// and the group chip of a conversation.
// Not built yet: it will stand on the command map (../bridge), the stores (../state) and the
// shared components.

export {};
