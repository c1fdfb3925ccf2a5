// The old path of search/Search, for the archive, exports and group view files until they import the new one.
export * from "./search/Search";
