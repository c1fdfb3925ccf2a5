// The print layout of a conversation: never displayed on screen, the print stylesheet shows only
// it when printing. A long one is drawn a step at a time in the page's idle time.
import { memo, useEffect, useLayoutEffect, useMemo, useState, type ReactNode, type RefObject } from "react";
import type { MessageOut } from "../../bridge/records";
import { localeDate } from "../../display";
import { withoutCompanions } from "../conversation/attachmentModel";
import { printMetaLine, transcriptMessages, transcriptText } from "./exportModel";
import type { PrintAssets, PrintRules, PrintVcard } from "./printAssets";

const URL_PATTERN = /https?:\/\/[^\s<>"')\]]+/g;

function linked(text: string): ReactNode[] {
  const out: ReactNode[] = [];
  let at = 0;
  for (const m of text.matchAll(URL_PATTERN)) {
    if (m.index > at) out.push(text.slice(at, m.index));
    out.push(
      <a key={m.index} href={m[0]}>
        {m[0]}
      </a>,
    );
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

function printDate(ms: number | null): string {
  if (ms == null) return "";
  return localeDate(ms, undefined, { year: "numeric", month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });
}

function vcardLine(v: PrintVcard): ReactNode {
  if (v.kind === "location") {
    return (
      <>
        {"📍 Location" + (v.name ? `: ${v.name}` : "")}
        {v.mapsUrl && (
          <>
            {" · "}
            <a href={v.mapsUrl}>{v.mapsUrl}</a>
          </>
        )}
      </>
    );
  }
  return "👤 Contact card" + (v.name ? `: ${v.name}` : "") + (v.detail ? ` · ${v.detail}` : "");
}

export interface PrintLayoutProps {
  title: string;
  isGroup: boolean;
  messages: MessageOut[];
  archivedLabel: string | null;
  omitted: number;
  assets: PrintAssets;
  rules: PrintRules;
  // Raised after each attachment preparation so the layout redraws.
  version: number;
  // Only the first this many messages are drawn yet (all when absent).
  drawn?: number;
}

// Never displayed on screen; the print stylesheet shows only this when printing.
export function PrintLayout(p: PrintLayoutProps) {
  const { list, firstLast } = useMemo(() => {
    const list = transcriptMessages(p.messages);
    const dated = list.filter((m) => m.date_ms != null).map((m) => m.date_ms!);
    const firstLast: [string, string] | null =
      dated.length > 0 ? [p.rules.shortDateLabel(Math.min(...dated)), p.rules.shortDateLabel(Math.max(...dated))] : null;
    return { list, firstLast };
  }, [p.messages, p.rules]);
  return (
    <div className="qv-print-layout" aria-hidden="true" data-version={p.version}>
      <header className="qv-print-header">
        <h1>{p.title}</h1>
        <div className="qv-print-meta">
          {printMetaLine({ count: list.length, firstLast, archived: p.archivedLabel, omitted: p.omitted })}
        </div>
      </header>
      {(p.drawn === undefined ? list : list.slice(0, p.drawn)).map((m) => (
        <PrintMessage key={m.id} m={m} isGroup={p.isGroup} assets={p.assets} rules={p.rules} version={p.version} />
      ))}
    </div>
  );
}

// One message block; memoised so drawing more of a long layout leaves the drawn ones alone.
const PrintMessage = memo(function PrintMessage(
  p: Pick<PrintLayoutProps, "isGroup" | "assets" | "rules" | "version"> & { m: MessageOut },
) {
  const m = p.m;
  const who = m.is_from_me ? "Me" : m.sender ? p.rules.handleLabel(m.sender) : "Unknown";
  const note = m.is_deleted ? " · deleted on device, kept in archive" : m.was_edited ? " · edited" : "";
  const text = transcriptText(m);
  return (
    <div className={"qv-print-msg " + (m.is_from_me ? "sent" : "received")}>
      <div className="qv-print-head">
        {(p.isGroup && !m.is_from_me ? `${who} · ` : "") + printDate(m.date_ms) + note}
      </div>
      {text !== "" ? (
        <div className="qv-print-bubble">{linked(text)}</div>
      ) : (
        m.was_removed && <div className="qv-print-removed">[message removed]</div>
      )}
      {withoutCompanions(m.attachments).map((a, i) => {
        const thumb = a.path && p.rules.isImage(a) ? p.assets.thumbnails.get(a.path) : null;
        if (thumb) return <img key={i} className="qv-print-thumb" src={thumb} alt={a.filename ?? "Image"} />;
        const card = a.path && !p.rules.isImage(a) && p.rules.isVcard(a) ? p.assets.vcards.get(a.path) : null;
        return (
          <div key={i} className="qv-print-attachment">
            {card ? vcardLine(card) : p.rules.attachmentLine(a)}
          </div>
        );
      })}
    </div>
  );
});

// Redrawn only when its own inputs change, not with every render of the archive browser.
const StillPrintLayout = memo(PrintLayout);
const NO_MESSAGES: MessageOut[] = [];
const DRAWN_PER_STEP = 500;

// In the page's idle time, so a step does not hold up what the page is doing; after 100 ms at
// the latest, so a window that is never idle or drawn still gets there.
function whenIdle(run: () => void): () => void {
  if (typeof requestIdleCallback === "function") {
    const id = requestIdleCallback(run, { timeout: 100 });
    return () => cancelIdleCallback(id);
  }
  const id = setTimeout(run, 0);
  return () => clearTimeout(id);
}

// The layout of a long conversation takes a while to build, so it is drawn a step at a time,
// each in a task of its own, and the conversation on screen is not held up (a short one is drawn
// at once); `behind` is true until every message is drawn.
export const BackgroundPrintLayout = memo(function BackgroundPrintLayout(
  p: PrintLayoutProps & { behind: RefObject<boolean> },
) {
  const { behind, ...props } = p;
  const [drawn, setDrawn] = useState({ of: NO_MESSAGES, count: 0 });
  const count = drawn.of === props.messages ? drawn.count : props.messages.length <= DRAWN_PER_STEP ? DRAWN_PER_STEP : 0;
  const caughtUp = count >= props.messages.length;
  useLayoutEffect(() => {
    behind.current = !caughtUp;
  }, [behind, caughtUp]);
  useLayoutEffect(
    () => () => {
      behind.current = false;
    },
    [behind],
  );
  useEffect(() => {
    if (caughtUp) return;
    return whenIdle(() => setDrawn({ of: props.messages, count: count + DRAWN_PER_STEP }));
  }, [props.messages, count, caughtUp]);
  return <StillPrintLayout {...props} drawn={caughtUp ? undefined : count} />;
});
