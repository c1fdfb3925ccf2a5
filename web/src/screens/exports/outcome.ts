// How an export ends: every outcome is read out in a status region as well as shown in the
// shell's message dialog (the group view's "Export all" too).
import { failureText } from "../../bridge";
import { message } from "../../bridge/dialogs";
import { announce } from "../../components/announce";

export async function failed(title: string, e: unknown) {
  announce(`${title}: ${failureText(e)}`);
  await message(failureText(e), { title, kind: "error" });
}

export async function succeeded(text: string, title: string) {
  announce(text);
  await message(text, { title });
}
