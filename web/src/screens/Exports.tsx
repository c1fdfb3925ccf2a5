// Exports made in the page: CSV and plain-text transcripts, printing, PDF and verified exports
// of the open conversation.
// Not built yet: it will stand on the command map (../bridge), the stores (../state) and the
// shared components.

export {};
