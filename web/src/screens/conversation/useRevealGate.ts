// The conversation view's reveal gate: the messages stay hidden until each image, audio file and
// link preview in view has settled, so content that grows late does not throw off the first scroll.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { MessageOut } from "../../bridge/records";
import { isAudio, triedAsImage, withoutCompanions } from "./attachmentModel";
import { messageText, previewUrl } from "./conversationModel";

// A gate whose reports never all arrive (a file that never finishes loading) opens after this.
const REVEAL_FALLBACK_MS = 3000;

// What the reveal gate waits for among the visible messages: each image tried inline, each
// audio message with a file, and each preview lookup.
function gateKeys(visible: MessageOut[]): string[] {
  const keys: string[] = [];
  for (const m of visible) {
    withoutCompanions(m.attachments).forEach((a, i) => {
      if (triedAsImage(a) || (isAudio(a) && a.path)) keys.push(`m:${m.id}:${i}`);
    });
    if (previewUrl(messageText(m))) keys.push(`l:${m.id}`);
  }
  return keys;
}

// Open once every key of the visible messages is reported, or after the fallback; a message row
// reports `m:<id>:<index>` for an attachment and `l:<id>` for its link preview.
export function useRevealGate(visible: MessageOut[]): { revealed: boolean; report: (key: string) => void } {
  const [revealed, setRevealed] = useState(false);
  const [, setReports] = useState(0);
  const settled = useRef(new Set<string>());
  const expected = useMemo(() => gateKeys(visible), [visible]);

  const report = useCallback((key: string) => {
    if (settled.current.has(key)) return;
    settled.current.add(key);
    setReports((n) => n + 1);
  }, []);

  const allSettled = expected.every((k) => settled.current.has(k));
  useLayoutEffect(() => {
    if (!revealed && allSettled) setRevealed(true);
  }, [revealed, allSettled]);
  useEffect(() => {
    const t = setTimeout(() => setRevealed(true), REVEAL_FALLBACK_MS);
    return () => clearTimeout(t);
  }, []);

  return { revealed, report };
}
