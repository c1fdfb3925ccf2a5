// Main window: the header bar, device sidebar, banners and the main view that shows the
// archive browser, the group view or a placeholder; owns the root loads, polls and dialogs.
// Not built yet: it will stand on the command map (../bridge), the stores (../state) and the
// shared components.

export {};
