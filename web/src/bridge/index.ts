// The page's one bridge to the backend and the shell: named commands, events, and URLs for
// files on disk. Every command answers an envelope, so a failure keeps its JSON shape (a
// BackupError object stays an object).
import { onShellEvent, post } from "./transport";

export type Args = Record<string, unknown>;

export async function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  const envelope = await post({ cmd, args });
  if (envelope.ok) return envelope.value as T;
  throw envelope.error;
}

type Handler = (payload: unknown) => void;
const handlers = new Map<number, { event: string; handler: Handler }>();

onShellEvent((event, payload) => {
  for (const entry of [...handlers.values()]) {
    if (entry.event === event) entry.handler(payload);
  }
});

export type Unlisten = () => void;

// Resolves once the shell delivers the event to this page; the returned function removes the
// handler and tells the shell to drop the listener.
export async function listen(event: string, handler: Handler): Promise<Unlisten> {
  const id = await invoke<number>("plugin:event|listen", { event });
  handlers.set(id, { event, handler });
  return () => {
    if (!handlers.delete(id)) return;
    invoke("plugin:event|unlisten", { event, id }).catch(() => {});
  };
}

// A URL for a file on disk that image, audio and video elements can load; the backend grants
// the folders it may come from.
export function localFileUrl(path: string): string {
  const encoded = path.split("/").map(encodeURIComponent).join("/");
  const base = window.__qvMediaBase;
  if (base) return base + encoded.replace(/^\//, "");
  return "asset://localhost" + encoded;
}

// Hands a URL to the system's default application.
export function openUrl(url: string): Promise<void> {
  return invoke<void>("plugin:opener|open_url", { url });
}

// A failure value as the interface shows it.
export function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && "message" in error) {
    return String((error as { message: unknown }).message);
  }
  return String(error);
}
