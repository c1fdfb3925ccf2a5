// AI summary panel: the summary store, the summary dialog, the streamed panel and the AI
// settings dialog.
import { useEffect, useMemo, useRef, useState } from "react";
import { attempt, failureText, listen } from "../../bridge";
import { message } from "../../bridge/dialogs";
import type { EngineStatus, SummaryEstimate } from "../../bridge/records";
import { announce } from "../../components/announce";
import { DateRangeFields } from "../../components/DateRangeFields";
import { controlAfter, focusFirst } from "../../components/focusAfter";
import { Modal } from "../../components/Modal";
import { StableWidthLabel } from "../../components/StableWidthLabel";
import { createSequencer } from "../../state/sequence";
import { useStore } from "../../state/store";
import {
  FALLBACK_LABEL,
  NOT_USABLE,
  choiceDates,
  createSummaries,
  generatedLabel,
  isRunning,
  rangeOf,
  spanDays,
  spanText,
  summaryKey,
  type RangeChoice,
  type SummaryEntry,
} from "./summaryModel";

const DIALOG_EVENT = "qvl-summarize-dialog";

let status: Promise<EngineStatus> | null = null;

// Asked once for the page; a failure counts as not usable.
export function engineStatus(): Promise<EngineStatus> {
  status ??= attempt("ai_engine_status").then((o) => (o.ok ? o.value : NOT_USABLE));
  return status;
}

function useEngineStatus(): EngineStatus | null {
  const [value, setValue] = useState<EngineStatus | null>(null);
  useEffect(() => {
    let live = true;
    void engineStatus().then((s) => live && setValue(s));
    return () => {
      live = false;
    };
  }, []);
  return value;
}

function providerLabel(s: EngineStatus | null): string {
  return s?.provider_label ?? FALLBACK_LABEL;
}

export const summaries = createSummaries({
  engineStatus,
  loadSummaries: (id) => attempt("load_ai_summaries", { id }),
  summarize: (args) => attempt("summarize_conversation", args),
  saveSummary: (id, summary) => void attempt("save_ai_summary", { id, summary }),
  listen: (handler) => listen("ai-summary", handler),
  warn: (text, title) => void message(text, { title, kind: "warning" }).catch(() => {}),
  openDialog: (udid, chatId) => window.dispatchEvent(new CustomEvent(DIALOG_EVENT, { detail: { udid, chatId } })),
  failureText,
  now: Date.now,
  announce,
});

function Sparkle(props: { size?: number }) {
  const size = props.size ?? 14;
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" fill="currentColor">
      <path d="M12 2l1.9 5.6L19.5 9.5l-5.6 1.9L12 17l-1.9-5.6L4.5 9.5l5.6-1.9z" />
      <path d="M19 14l.9 2.1L22 17l-2.1.9L19 20l-.9-2.1L16 17l2.1-.9z" />
    </svg>
  );
}

function Dots() {
  return (
    <span className="qv-ai-dots" role="status" aria-label="Summarizing…">
      <span />
      <span />
      <span />
    </span>
  );
}

// The details panel's pill: opens the summary the page holds for the conversation, else asks for
// a new one.
export function AiSummaryButton(props: { udid: string; chatId: number }) {
  const s = useEngineStatus();
  const key = summaryKey(props.udid, props.chatId);
  const has = useStore(summaries.store, (st) => st.entries.has(key));
  if (!s?.usable) return null;
  return (
    <button
      type="button"
      className="qv-ai-pill"
      title={`Summarize this conversation. Sends it to ${providerLabel(s)} for this summary`}
      onClick={() => (has ? summaries.reveal(key) : void summaries.requestStart(props.udid, props.chatId))}
    >
      <Sparkle size={12} />
      AI{"\u00a0"}Summary
    </button>
  );
}

// What the conversation view holds of summaries: the panel of the open conversation and the
// summarize dialog, opened by the page event for this backup.
export function AiSummarySlot(props: { udid: string; chatId: number }) {
  const [dialogChat, setDialogChat] = useState<number | null>(null);
  const key = summaryKey(props.udid, props.chatId);
  const entry = useStore(summaries.store, (st) => st.entries.get(key));
  const dismissed = useStore(summaries.store, (st) => st.dismissed.has(key));

  useEffect(() => {
    const open = (e: Event) => {
      const d = (e as CustomEvent<{ udid: string; chatId: number }>).detail;
      if (d?.udid === props.udid) setDialogChat(d.chatId);
    };
    window.addEventListener(DIALOG_EVENT, open);
    return () => window.removeEventListener(DIALOG_EVENT, open);
  }, [props.udid]);

  return (
    <>
      {entry && !dismissed && <AiSummaryPanel udid={props.udid} chatId={props.chatId} entry={entry} />}
      {dialogChat !== null && <SummarizeDialog udid={props.udid} chatId={dialogChat} onClose={() => setDialogChat(null)} />}
    </>
  );
}

function AiSummaryPanel(props: { udid: string; chatId: number; entry: SummaryEntry }) {
  const { entry: e } = props;
  const key = summaryKey(props.udid, props.chatId);
  const running = isRunning(e);
  const [copied, setCopied] = useState(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(copyTimer.current), []);
  const panel = useRef<HTMLElement>(null);
  // The AI Summary pill shows the closed summary again: the focus waits there.
  const close = () => {
    const view = panel.current?.closest(".qv-conversation") ?? null;
    if (panel.current) focusFirst(view?.querySelector<HTMLElement>(".qv-ai-pill"), controlAfter(panel.current, view));
    summaries.dismiss(key);
  };

  // The web view repaints a scrolling box whose text grew only when its layer changes.
  const flip = useRef({ text: e.text, on: false });
  if (flip.current.text !== e.text) flip.current = { text: e.text, on: !flip.current.on };

  const toggle = () => summaries.setCollapsed(key, !e.collapsed);
  const toggleTitle = e.collapsed ? "Show the summary" : "Collapse the summary (keeps it)";
  const copy = () => {
    navigator.clipboard
      .writeText(e.text)
      .then(() => {
        setCopied(true);
        clearTimeout(copyTimer.current);
        copyTimer.current = setTimeout(() => setCopied(false), 1500);
      })
      .catch(() => {});
  };

  return (
    <section ref={panel} className={"qv-ai-panel" + (e.collapsed ? " qv-ai-collapsed" : "")} aria-label="AI summary">
      <div className="qv-ai-head">
        <button type="button" className="qv-ai-toggle" aria-label={e.collapsed ? "Expand" : "Collapse"} title={toggleTitle} onClick={toggle}>
          {e.collapsed ? "▸" : "▾"}
        </button>
        <button type="button" className="qv-ai-title" title={toggleTitle} onClick={toggle}>
          <Sparkle size={11} />
          <span className="qv-ai-caps">AI summary · {e.engine.label}</span>
          {e.generatedAt !== null && <span className="qv-ai-when"> · generated {generatedLabel(e.generatedAt)}</span>}
        </button>
        {e.collapsed && running && <Dots />}
        <span className="qv-ai-actions">
          {e.done && e.text !== "" && (
            <button type="button" className="qv-ai-action" onClick={copy}>
              <StableWidthLabel labels={["Copy", "Copied ✓"]} current={copied ? "Copied ✓" : "Copy"} />
            </button>
          )}
          {!running && (
            <button
              type="button"
              className="qv-ai-action"
              title="Generate a fresh summary"
              onClick={() => void summaries.requestStart(props.udid, props.chatId)}
            >
              Regenerate
            </button>
          )}
          <button type="button" className="qv-ai-action qv-ai-close" aria-label="Close summary" title="Close summary" onClick={close}>
            ✕
          </button>
        </span>
      </div>
      {!e.collapsed && (
        <>
          {/* Text that streamed before a failure stays, with the failure under it. */}
          {(e.error === null || e.text !== "") && (
            <div className="qv-ai-text" style={{ transform: flip.current.on ? "translateZ(0.01px)" : "translateZ(0)" }}>
              {e.text}
              {running && e.text === "" && e.progress !== null && <span className="qv-ai-progress">{e.progress}</span>}
              {running && <Dots />}
            </div>
          )}
          {e.error !== null && (
            <div className="qv-ai-error" role="alert">
              {e.error}
            </div>
          )}
          <div className="qv-ai-foot">
            {e.engine.cloud
              ? `Assistive summary from ${e.engine.label}. This conversation was sent there to generate it. `
              : "Assistive summary, generated on this computer. "}
            Not a verbatim record and never part of the verified export. Kept only until you close it or quit the app.
          </div>
        </>
      )}
    </section>
  );
}

function SummarizeDialog(props: { udid: string; chatId: number; onClose: () => void }) {
  const { udid, chatId, onClose } = props;
  const s = useEngineStatus();
  const [choice, setChoice] = useState<RangeChoice>("all");
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const [estimate, setEstimate] = useState<SummaryEstimate | null>(null);
  const [estimating, setEstimating] = useState(true);
  const [shown, setShown] = useState(false);
  const seq = useMemo(() => createSequencer(), []);
  useEffect(() => () => seq.drop("estimate"), [seq]);

  useEffect(() => {
    setEstimating(true);
    const range = rangeOf(from, to);
    void seq.run("estimate", () => attempt("estimate_summary", { udid, chatId, ...range })).then((r) => {
      if (!r.current) return;
      setEstimate(r.value.ok ? r.value.value : null);
      setEstimating(false);
      setShown(true);
    });
  }, [udid, chatId, from, to, seq]);

  const span = spanDays(estimate);
  const dated = estimate !== null && estimate.first_ms !== null && estimate.last_ms !== null;
  const spanLabel = dated ? spanText(estimate.first_ms!, estimate.last_ms!) : "";
  const choose = (c: "all" | "30d" | "90d") => {
    const d = choiceDates(c, Date.now());
    setChoice(c);
    setFrom(d.from);
    setTo(d.to);
  };
  const typed = (set: (v: string) => void) => (v: string) => {
    setChoice(null);
    set(v);
  };
  const canSummarize = !estimating && estimate !== null && estimate.messages > 0;
  const summarize = () => {
    if (!canSummarize) return;
    void summaries.start(udid, chatId, rangeOf(from, to));
    onClose();
  };
  const label = providerLabel(s);
  const choices: [Exclude<RangeChoice, null>, string, boolean][] = [
    ["all", "All time", true],
    ["30d", "Last 30 days", span >= 30],
    ["90d", "Last 90 days", span >= 90],
  ];

  return (
    <Modal label="Summarize conversation" onCancel={onClose} onBackdropClick={onClose} className={"qv-ai-dialog" + (shown ? " qv-ai-shown" : "")}>
      <h2>Summarize conversation</h2>
      <p className="qv-ai-consent">
        The messages you choose are sent to <span className="qv-medium">{label}</span> to generate the summary, only now, and only this
        once. Google never uses them to train its models and doesn't store them; only a request flagged by its automated safety systems
        can be kept (up to 90 days) to check for abuse. Summaries are assistive and never part of a verified export.
      </p>
      {span >= 1 ? (
        <>
          <h3 className="qv-ai-which">Which messages?</h3>
          <div className="qv-ai-choices">
            {choices
              .filter(([, , on]) => on)
              .map(([c, text]) => (
                <button key={c} type="button" className={"qv-ai-choice" + (choice === c ? " qv-ai-chosen" : "")} aria-pressed={choice === c} onClick={() => choose(c)}>
                  {text}
                </button>
              ))}
          </div>
          <div className="qv-ai-dates">
            <span>From</span>
            <DateRangeFields from={from} to={to} onFrom={typed(setFrom)} onTo={typed(setTo)} className="qv-ai-range" />
          </div>
          {dated && <p className="qv-ai-span">This conversation spans {spanLabel}.</p>}
        </>
      ) : (
        dated && <p className="qv-ai-span">Summarizes the whole conversation, on {spanLabel}.</p>
      )}
      <div className="qv-ai-count" aria-live="polite">
        {estimating
          ? "Estimating…"
          : estimate === null
            ? "Couldn't count the messages in that range."
            : estimate.messages === 0
              ? "No messages in that range."
              : `(${estimate.messages.toLocaleString()} messages)`}
      </div>
      <div className="qv-dialog-foot">
        <button type="button" className="qv-button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="qv-button qvl-cta" disabled={!canSummarize} onClick={summarize}>
          Summarize
        </button>
      </div>
    </Modal>
  );
}

// The information dialog about the summarisation service, opened from the menu.
export function AiSettingsDialog(p: { onClose: () => void }) {
  const label = providerLabel(useEngineStatus());
  return (
    <Modal label="AI Summary Settings" onCancel={p.onClose} onBackdropClick={p.onClose} className="qv-ai-settings">
      <h2>AI Summaries</h2>
      <p>
        Summaries of your conversations are generated by <span className="qv-medium">{label}</span>. Your messages are sent only when you
        summarize a conversation (never automatically). Google never uses them to train its models and doesn't store them; only a request
        flagged by its automated safety systems can be kept, up to 90 days, to check for abuse.
      </p>
      <p className="qv-ai-points">
        • You confirm each conversation before it's sent for a cloud summary.
        <br />• Summaries are assistive, not a verbatim record, and never part of a verified export.
      </p>
      <div className="qv-dialog-foot">
        <button type="button" className="qv-button qvl-cta" data-autofocus onClick={p.onClose}>
          Done
        </button>
      </div>
    </Modal>
  );
}
