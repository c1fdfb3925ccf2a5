// Conversation view: the messages of one conversation with reactions, attachments, link
// previews and the contact card.
// Not built yet: it will stand on the command map (../bridge), the stores (../state) and the
// shared components.

export {};
