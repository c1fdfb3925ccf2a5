// The page's one bridge to the backend and the shell: named commands, events, and URLs for
// files on disk. Every command answers an envelope, so a failure keeps its JSON shape (a
// BackupError object stays an object). Names, arguments, results and failures are typed by
// the command map; a failure is a value, never an unknown.
import type { ArgsOf, CommandName, EventName, Events, FailureOf, ResultOf } from "./commands";
import type { BackupError } from "./records";
import { onShellEvent, post } from "./transport";

export type { CommandName, EventName, Events } from "./commands";

// Arguments may be left out only by a command that takes none.
type ArgsParam<A> = Record<string, never> extends A ? [args?: A] : [args: A];

export type Outcome<T, F> = { ok: true; value: T } | { ok: false; error: F };

// What a failed command gives the page: the message string, or for the backup run a
// BackupError record. (Anything else the transport hands up is turned into its text.)
export type Failure = string | BackupError;

export function isBackupError(value: unknown): value is BackupError {
  if (!value || typeof value !== "object") return false;
  const v = value as Record<string, unknown>;
  return typeof v.kind === "string" && typeof v.message === "string" && typeof v.retryable === "boolean";
}

function asFailure(raw: unknown): Failure {
  if (typeof raw === "string" || isBackupError(raw)) return raw;
  return String(raw);
}

async function call(cmd: string, args: Record<string, unknown>): Promise<Outcome<unknown, Failure>> {
  let envelope;
  try {
    envelope = await post({ cmd, args });
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : asFailure(e) };
  }
  return envelope.ok ? { ok: true, value: envelope.value } : { ok: false, error: asFailure(envelope.error) };
}

// Runs a command and answers its value or its failure; never rejects.
export async function attempt<K extends CommandName>(
  cmd: K,
  ...args: ArgsParam<ArgsOf<K>>
): Promise<Outcome<ResultOf<K>, FailureOf<K>>> {
  return (await call(cmd, (args[0] ?? {}) as Record<string, unknown>)) as Outcome<ResultOf<K>, FailureOf<K>>;
}

// Runs a command; resolves to its value, rejects with its failure value (FailureOf<K>).
export async function invoke<K extends CommandName>(cmd: K, ...args: ArgsParam<ArgsOf<K>>): Promise<ResultOf<K>> {
  const outcome = await attempt(cmd, ...args);
  if (outcome.ok) return outcome.value;
  throw outcome.error;
}

// ---- The shell's own functions (dialogs, opener, event registration) ----

export interface DialogFilter {
  name: string;
  extensions: string[];
}

interface ShellCommands {
  "plugin:dialog|open": {
    args: { directory: boolean; multiple: boolean; filters: DialogFilter[]; title: string | null };
    result: string | null;
  };
  "plugin:dialog|save": { args: { defaultPath: string | null; filters: DialogFilter[] }; result: string | null };
  "plugin:dialog|message": {
    args: { message: string; title: string | null; kind: string | null; okLabel: string | null };
    result: null;
  };
  "plugin:dialog|confirm": {
    args: {
      message: string;
      title: string | null;
      kind: string | null;
      okLabel: string | null;
      cancelLabel: string | null;
    };
    result: boolean;
  };
  "plugin:opener|open_url": { args: { url: string }; result: null };
  "plugin:event|listen": { args: { event: string }; result: number };
  "plugin:event|unlisten": { args: { event: string; id: number }; result: null };
}

export async function invokeShell<K extends keyof ShellCommands>(
  cmd: K,
  args: ShellCommands[K]["args"],
): Promise<ShellCommands[K]["result"]> {
  const outcome = await call(cmd, args);
  if (outcome.ok) return outcome.value as ShellCommands[K]["result"];
  throw outcome.error;
}

// ---- Events ----

type AnyHandler = (payload: unknown) => void;
const handlers = new Map<number, { event: string; handler: AnyHandler }>();

onShellEvent((event, payload) => {
  for (const entry of [...handlers.values()]) {
    if (entry.event === event) entry.handler(payload);
  }
});

export type Unlisten = () => void;

// Resolves once the shell delivers the event to this page; the returned function removes the
// handler and tells the shell to drop the listener.
export async function listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void): Promise<Unlisten> {
  const id = await invokeShell("plugin:event|listen", { event });
  handlers.set(id, { event, handler: handler as AnyHandler });
  return () => {
    if (!handlers.delete(id)) return;
    invokeShell("plugin:event|unlisten", { event, id }).catch(() => {});
  };
}

// ---- Files and URLs ----

// A URL for a file on disk that image, audio and video elements can load; the backend grants
// the folders it may come from.
export function localFileUrl(path: string): string {
  const encoded = path.split("/").map(encodeURIComponent).join("/");
  const base = window.__qvMediaBase;
  if (base) return base + encoded.replace(/^\//, "");
  return "asset://localhost" + encoded;
}

// Hands a URL to the system's default application.
export function openUrl(url: string): Promise<null> {
  return invokeShell("plugin:opener|open_url", { url });
}

// ---- Failures as the page shows them ----

const LOCKED_SENTINEL = "__QV_ENCRYPTED_LOCKED__";

// True when a failure (or a BackupResult's archive_error) says the backup is encrypted and no
// password is known yet. The one place the page compares against the backend's sentinel.
export function isLocked(failure: unknown): boolean {
  return failure === LOCKED_SENTINEL;
}

// A failure value as the interface shows it; the locked sentinel is never shown as it comes.
export function failureText(failure: unknown): string {
  if (isLocked(failure)) return "This backup is encrypted. Enter the backup password you set on your iPhone to open it.";
  if (typeof failure === "string") return failure;
  if (isBackupError(failure)) return failure.message;
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === "object" && "message" in failure) {
    return String((failure as { message: unknown }).message);
  }
  return String(failure);
}
