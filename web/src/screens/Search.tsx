// Search panel: message search over one backup with its filters, hits and the jump to a hit.
// Not built yet: it will stand on the command map (../bridge), the stores (../state) and the
// shared components.

export {};
