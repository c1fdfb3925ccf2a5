// AI summary panel: the summary store, the summary dialog, the streamed panel and the AI
// settings dialog.

// The information dialog about the summarisation service, opened from the menu.
export function AiSettingsDialog(_p: { onClose: () => void }) {
  return null;
}
