// The old path of conversation/ContactCard, for the archive, exports and group view files until they import the new one.
export * from "./conversation/ContactCard";
