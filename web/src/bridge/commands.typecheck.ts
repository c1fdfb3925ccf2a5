// Compile-time checks of the command map, run by `tsc --noEmit` (never bundled, never called):
// each marked line must fail to type-check, or the build fails on an unused expectation.
import { attempt, invoke, listen } from "./index";

export async function commandMapRefusals(udid: string) {
  // @ts-expect-error a key in the wrong case
  await invoke("list_messages", { udid, chatID: 3 });
  // @ts-expect-error a number sent as text
  await invoke("list_messages", { udid, chatId: "3" });
  // @ts-expect-error a required key left out
  await invoke("list_messages", { udid });
  // @ts-expect-error a command that takes arguments called without them
  await invoke("list_chats");
  // @ts-expect-error a command that takes none given one
  await invoke("list_archives", { udid });
  // @ts-expect-error a name that is not a command
  await invoke("list_chat", { udid });
  // @ts-expect-error a record argument keeps its snake_case fields
  await invoke("search_messages", { udid, query: "x", filters: { chatId: 1 } });
  // @ts-expect-error a nullable argument is given explicitly
  await invoke("estimate_summary", { udid, chatId: 1 });

  const messages = await invoke("list_messages", { udid, chatId: 3 });
  // @ts-expect-error result fields are snake_case
  void messages[0].dateMs;
  const run = await attempt("run_backup", { udid });
  // @ts-expect-error a failure may be a BackupError record, not only text
  if (!run.ok) void run.error.toUpperCase();
  // @ts-expect-error event payloads are typed too
  await listen("backup-progress", (p) => void p.percentDone);
}
