// The old path of search/searchModel and of the date-field helpers now in format, for the archive, exports and group view files until they import the new one.
export * from "./search/searchModel";
export { endOfLocalDay, startOfLocalDay } from "../format";
