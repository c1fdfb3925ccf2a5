// The page's summaries: one entry per "{backupId}:{chatId}", filled by the stored summaries of a
// backup and by the "ai-summary" events of a running one; the collapsed keys kept in local
// storage; the error texts and the dates of the summarize dialog. The store takes its backend
// and its clock as arguments, so tests drive it without a page.
import type { AiEvent, EngineStatus, PersistedSummary, SummaryEstimate } from "../../bridge/records";
import { endOfLocalDay, startOfLocalDay } from "../../format";
import { createStore, type Store } from "../../state/store";
import { readKey, writeKey, KEYS } from "../../storage";

export interface SummaryEngine {
  label: string;
  cloud: boolean;
}

export interface SummaryEntry {
  text: string;
  done: boolean;
  error: string | null;
  progress: string | null;
  generatedAt: number | null;
  collapsed: boolean;
  engine: SummaryEngine;
}

export interface SummariesState {
  entries: ReadonlyMap<string, SummaryEntry>;
  // Closed with "✕" in this page; forgotten on reload.
  dismissed: ReadonlySet<string>;
}

export interface Range {
  fromMs: number | null;
  toMs: number | null;
}

export const NOT_USABLE: EngineStatus = { usable: false, effective: "none", provider_label: null, needs_consent: false };

// What the page calls the service when the backend names none.
export const FALLBACK_LABEL = "the AI service";

export const INTERRUPTED = "Interrupted by another summary. Regenerate to run it again.";

export function summaryKey(backupId: string, chatId: number): string {
  return `${backupId}:${chatId}`;
}

export function isRunning(e: SummaryEntry): boolean {
  return !e.done && e.error === null;
}

const ERROR_TEXT: Record<string, string> = {
  contextTooLong: "This conversation is too long for the model to summarize.",
  cloudRateLimited: "AI summaries are busy right now. Try again in a moment.",
  cloudUnreachable: "Couldn't reach the AI service. Check your internet connection.",
  cloudFailed: "The AI summary couldn't be generated. Try again in a moment.",
  cloudAuth: "The AI service didn't accept this app's credentials. Summaries can't be made until that is fixed.",
};

// The text shown for an error code of an "ai-summary" event.
export function summaryErrorText(code: string): string {
  if (code.startsWith("provider:")) return code.slice("provider:".length);
  return Object.hasOwn(ERROR_TEXT, code) ? ERROR_TEXT[code] : "The summary couldn't be generated. Try again in a moment.";
}

// ---- Collapsed keys ("qv.ai-collapsed": a JSON array of keys) ----

export function readCollapsed(): Set<string> {
  const raw = readKey(KEYS.aiCollapsed);
  if (raw === null) return new Set();
  try {
    const value: unknown = JSON.parse(raw);
    return Array.isArray(value) ? new Set(value.filter((k): k is string => typeof k === "string")) : new Set();
  } catch {
    return new Set();
  }
}

export function markCollapsed(key: string, collapsed: boolean): void {
  const keys = readCollapsed();
  if (collapsed) keys.add(key);
  else keys.delete(key);
  writeKey(KEYS.aiCollapsed, JSON.stringify([...keys]));
}

// ---- The summarize dialog's dates ----

export type RangeChoice = "all" | "30d" | "90d" | null;

const DAY_MS = 86_400_000;

// The local calendar date ("YYYY-MM-DD") `days` whole days of 86,400,000 ms before `now`.
export function dateDaysBefore(now: number, days: number): string {
  const d = new Date(now - days * DAY_MS);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// The dates a choice puts into the fields.
export function choiceDates(choice: "all" | "30d" | "90d", now: number): { from: string; to: string } {
  if (choice === "all") return { from: "", to: "" };
  return { from: dateDaysBefore(now, choice === "30d" ? 30 : 90), to: "" };
}

// From local midnight of the from date to local 23:59:59.999 of the to date.
export function rangeOf(from: string, to: string): Range {
  return { fromMs: startOfLocalDay(from), toMs: endOfLocalDay(to) };
}

// Days between the conversation's first and last message; 0 without both dates.
export function spanDays(e: SummaryEstimate | null): number {
  if (!e || e.first_ms === null || e.last_ms === null) return 0;
  return (e.last_ms - e.first_ms) / DAY_MS;
}

export function spanText(firstMs: number, lastMs: number, locale?: string): string {
  const a = new Date(firstMs);
  const b = new Date(lastMs);
  const full: Intl.DateTimeFormatOptions = { month: "short", day: "numeric", year: "numeric" };
  const end = b.toLocaleDateString(locale, full);
  if (a.getFullYear() !== b.getFullYear()) return `${a.toLocaleDateString(locale, full)} – ${end}`;
  if (a.getMonth() === b.getMonth() && a.getDate() === b.getDate()) return end;
  return `${a.toLocaleDateString(locale, { month: "short", day: "numeric" })} – ${end}`;
}

// "3:04 PM" today, else "Mar 4, 3:04 PM".
export function generatedLabel(ms: number, locale?: string, now: Date = new Date()): string {
  const d = new Date(ms);
  const time = d.toLocaleTimeString(locale, { hour: "numeric", minute: "2-digit" });
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? time : `${d.toLocaleDateString(locale, { month: "short", day: "numeric" })}, ${time}`;
}

// ---- The store ----

type Outcome<T> = { ok: true; value: T } | { ok: false; error: unknown };

export interface SummaryDeps {
  engineStatus: () => Promise<EngineStatus>;
  loadSummaries: (id: string) => Promise<Outcome<PersistedSummary[]>>;
  summarize: (args: { udid: string; chatId: number; fromMs: number | null; toMs: number | null }) => Promise<Outcome<null>>;
  saveSummary: (id: string, summary: PersistedSummary) => void;
  // Registers the page's one "ai-summary" handler; resolves once events reach it.
  listen: (handler: (p: AiEvent) => void) => Promise<unknown>;
  warn: (text: string, title: string) => void;
  openDialog: (udid: string, chatId: number) => void;
  failureText: (failure: unknown) => string;
  now: () => number;
  // Says what happens without moving the focus (a summary that has finished).
  announce?: (text: string) => void;
}

export interface Summaries {
  store: Store<SummariesState>;
  // Once per backup while the page lives; a failure lets the next opening try again.
  loadStored(backupId: string): Promise<void>;
  // The AI Summary button without an entry, and "Regenerate".
  requestStart(udid: string, chatId: number): Promise<void>;
  start(udid: string, chatId: number, range: Range): Promise<void>;
  handleEvent(p: AiEvent): void;
  setCollapsed(key: string, collapsed: boolean): void;
  dismiss(key: string): void;
  // The AI Summary button with an entry: shown again, expanded.
  reveal(key: string): void;
}

function freshEntry(engine: SummaryEngine, error: string | null = null): SummaryEntry {
  return { text: "", done: false, error, progress: null, generatedAt: null, collapsed: false, engine };
}

export const SUMMARY_READY = "The AI summary is ready.";

export function createSummaries(deps: SummaryDeps): Summaries {
  const store = createStore<SummariesState>({ entries: new Map(), dismissed: new Set() });
  const loaded = new Set<string>();
  let listening: Promise<unknown> | null = null;

  const update = (change: (entries: Map<string, SummaryEntry>, dismissed: Set<string>) => void) =>
    store.set((s) => {
      const entries = new Map(s.entries);
      const dismissed = new Set(s.dismissed);
      change(entries, dismissed);
      return { entries, dismissed };
    });

  const patch = (key: string, change: Partial<SummaryEntry>) =>
    update((entries) => {
      const e = entries.get(key);
      if (e) entries.set(key, { ...e, ...change });
    });

  const handleEvent = (p: AiEvent) => {
    const key = summaryKey(p.udid, p.chat_id);
    const e = store.get().entries.get(key);
    // A finished, failed or interrupted entry takes nothing more: a late piece of a run the
    // page has moved on from must not change a summary already shown or stored.
    if (!e || !isRunning(e)) return;
    const next = { ...e };
    if (p.progress !== undefined) next.progress = p.progress;
    if (p.reset) next.text = "";
    if (p.delta !== undefined) {
      next.progress = null;
      next.text += p.delta;
    }
    if (p.done) {
      next.done = true;
      next.generatedAt = deps.now();
      deps.saveSummary(p.udid, {
        chat_id: p.chat_id,
        text: next.text,
        engine_label: next.engine.label,
        cloud: next.engine.cloud,
        generated_at: next.generatedAt,
      });
      deps.announce?.(SUMMARY_READY);
    }
    if (p.error !== undefined) next.error = summaryErrorText(p.error);
    update((entries) => entries.set(key, next));
  };

  return {
    store,
    async loadStored(backupId) {
      if (loaded.has(backupId)) return;
      loaded.add(backupId);
      const o = await deps.loadSummaries(backupId);
      if (!o.ok) {
        loaded.delete(backupId);
        return;
      }
      if (o.value.length === 0) return;
      const collapsed = readCollapsed();
      update((entries) => {
        for (const s of o.value) {
          const key = summaryKey(backupId, s.chat_id);
          if (entries.has(key)) continue;
          entries.set(key, {
            text: s.text,
            done: true,
            error: null,
            progress: null,
            generatedAt: s.generated_at,
            collapsed: collapsed.has(key),
            engine: { label: s.engine_label, cloud: s.cloud },
          });
        }
      });
    },
    async requestStart(udid, chatId) {
      const status = await deps.engineStatus();
      if (!status.usable) deps.warn("AI summaries aren't available right now.", "AI summaries");
      else deps.openDialog(udid, chatId);
    },
    async start(udid, chatId, range) {
      listening ??= deps.listen(handleEvent).catch(() => {
        listening = null;
      });
      await listening;
      const status = await deps.engineStatus();
      const engine = { label: status.provider_label ?? FALLBACK_LABEL, cloud: status.effective === "cloud" };
      const key = summaryKey(udid, chatId);
      markCollapsed(key, false);
      update((entries, dismissed) => {
        for (const [k, e] of entries) {
          if (k !== key && isRunning(e)) entries.set(k, { ...e, error: INTERRUPTED });
        }
        dismissed.delete(key);
        entries.set(key, freshEntry(engine));
      });
      const o = await deps.summarize({ udid, chatId, fromMs: range.fromMs, toMs: range.toMs });
      if (!o.ok) update((entries) => entries.set(key, freshEntry(engine, deps.failureText(o.error))));
    },
    handleEvent,
    setCollapsed(key, collapsed) {
      markCollapsed(key, collapsed);
      patch(key, { collapsed });
    },
    dismiss(key) {
      update((_, dismissed) => dismissed.add(key));
    },
    reveal(key) {
      const e = store.get().entries.get(key);
      if (e?.collapsed) markCollapsed(key, false);
      update((entries, dismissed) => {
        dismissed.delete(key);
        if (e?.collapsed) entries.set(key, { ...e, collapsed: false });
      });
    },
  };
}
