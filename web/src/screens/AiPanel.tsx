// AI summary panel: consent, estimate, the streamed summary of a conversation and the saved
// summaries of a backup.
// Not built yet: it will stand on the command map (../bridge), the stores (../state) and the
// shared components.

export {};
