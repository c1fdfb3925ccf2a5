// PDF and printing of the open conversation through the hidden print layout, and the layout
// itself, mounted once by the archive browser (with the busy overlay of these steps).
import { useCallback, useRef, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { invoke } from "../../bridge";
import { saveDialog } from "../../bridge/dialogs";
import type { MessageOut } from "../../bridge/records";
import { BusyOverlay } from "../../components/BusyOverlay";
import { useStore } from "../../state/store";
import { proposedFileName, savedPdfText } from "./exportModel";
import { busyLabel, patchExports, type ExportsStore, type PrintJob } from "./exportsState";
import { failed, succeeded } from "./outcome";
import { frame, prepareAttachments, waitForLayout, type PrintAssets, type PrintRules } from "./printAssets";
import { BackgroundPrintLayout } from "./PrintLayout";
import type { ExportConversation } from "./transcripts";

export interface Printing {
  pdf(): Promise<void>;
  print(): Promise<void>;
  // Draws `job` in place of the open conversation, with thumbnails made afresh, and settles
  // once the layout holds all of it.
  drawJob(job: PrintJob): Promise<void>;
  layout: ReactNode;
}

export function usePrint(
  store: ExportsStore,
  conv: RefObject<ExportConversation>,
  rules: PrintRules,
  thumbnail: (dataUrl: string) => Promise<string | null>,
): Printing {
  const s = useStore(store);
  const assets = useRef<PrintAssets>({ thumbnails: new Map(), vcards: new Map() });
  const layoutRef = useRef<HTMLDivElement>(null);
  const layoutBehind = useRef(false);
  const flags = useRef({ pdf: false, print: false });

  const prepare = useCallback(
    async (messages: MessageOut[]) => {
      const onBusy = (on: boolean) => patchExports(store, { attachmentsBusy: on });
      if (await prepareAttachments(conv.current.udid, messages, assets.current, rules, onBusy, thumbnail)) {
        store.set((cur) => ({ ...cur, version: cur.version + 1 }));
      }
    },
    [store, conv, rules, thumbnail],
  );

  const pdf = useCallback(async () => {
    const cur = conv.current;
    if (flags.current.pdf || !cur.chat) return;
    // Held from the save dialog on, so a second request while it is open is ignored too.
    flags.current.pdf = true;
    const path = await saveDialog({ defaultPath: proposedFileName(cur.title, ".pdf"), filters: [{ name: "PDF", extensions: ["pdf"] }] }).catch(
      () => null,
    );
    if (!path) {
      flags.current.pdf = false;
      return;
    }
    patchExports(store, { pdfWriting: true });
    try {
      await prepare(cur.shown);
      await waitForLayout(layoutRef.current, layoutBehind);
      await invoke("export_pdf", { path });
      flags.current.pdf = false;
      patchExports(store, { pdfWriting: false });
      await succeeded(savedPdfText(path), "Export complete");
    } catch (e) {
      flags.current.pdf = false;
      patchExports(store, { pdfWriting: false });
      await failed("Export failed", e);
    }
  }, [store, conv, prepare]);

  const print = useCallback(async () => {
    if (flags.current.print) return;
    flags.current.print = true;
    patchExports(store, { printing: true });
    try {
      await prepare(conv.current.shown);
      await waitForLayout(layoutRef.current, layoutBehind);
      try {
        await invoke("print_page");
      } catch {
        window.print();
      }
    } finally {
      flags.current.print = false;
      patchExports(store, { printing: false });
    }
  }, [store, conv, prepare]);

  const drawJob = useCallback(
    async (job: PrintJob) => {
      assets.current = { thumbnails: new Map(), vcards: new Map() };
      patchExports(store, { job });
      await frame();
      await frame();
      await prepare(job.messages);
      await waitForLayout(layoutRef.current, layoutBehind);
    },
    [store, prepare],
  );

  const c = conv.current;
  const job = s.job;
  const layoutProps = job
    ? { title: job.title, isGroup: job.isGroup, messages: job.messages, omitted: job.omittedDeleted, archivedLabel: c.archivedLabel }
    : c.chat
      ? { title: c.title, isGroup: c.chat.is_group, messages: c.shown, omitted: c.hiddenDeleted, archivedLabel: c.archivedLabel }
      : null;
  const busy = busyLabel(s);
  const layout = (
    <>
      {/* A child of the body, so the print stylesheet can hide everything else whole. */}
      {createPortal(
        <div ref={layoutRef} className="qv-print-root">
          {layoutProps && (
            <BackgroundPrintLayout {...layoutProps} assets={assets.current} rules={rules} version={s.version} behind={layoutBehind} />
          )}
        </div>,
        document.body,
      )}
      {busy && <BusyOverlay message={busy} />}
    </>
  );
  return { pdf, print, drawJob, layout };
}
