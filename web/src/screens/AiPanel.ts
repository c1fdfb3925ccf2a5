// The old path of ai/AiPanel, for the archive, exports and group view files until they import the new one.
export * from "./ai/AiPanel";
