// Archive browser: one backup's chat list (search field, filter chips, rows, statistics) and
// its conversation pane; asks for the password of a locked encrypted backup.
// Not built yet: it will stand on the command map (../bridge), the stores (../state) and the
// shared components.

export {};
