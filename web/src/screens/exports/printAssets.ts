// Getting the print layout ready: small JPEG thumbnails of its images, the parse of its contact
// cards, and the waits until the page has drawn it (also in a hidden window, which draws no frames).
import type { RefObject } from "react";
import { invoke } from "../../bridge";
import type { AttachmentOut, ChatSummary, MessageOut } from "../../bridge/records";
import { withoutCompanions } from "../conversation/attachmentModel";
import { thumbnailSize, transcriptMessages } from "./exportModel";

export type PrintVcard =
  | { kind: "location"; name: string | null; mapsUrl: string | null }
  | { kind: "contact"; name: string | null; detail: string | null };

// The attachment and display rules the print layout draws with, given by the archive browser.
export interface PrintRules {
  conversationTitle(chat: ChatSummary): string;
  handleLabel(handle: string): string;
  shortDateLabel(ms: number): string;
  isImage(a: AttachmentOut): boolean;
  isVcard(a: AttachmentOut): boolean;
  // "{icon} {label}", ": {file name}", " ({size})", " (not in backup)" of an attachment line.
  attachmentLine(a: AttachmentOut): string;
  // The contact-file parse of a vCard attachment; none when it fails.
  contactFile(udid: string, path: string): Promise<PrintVcard | null>;
}

// A JPEG of at most 560 × 560 pixels; none when the image does not load or cannot be drawn.
export function printThumbnail(dataUrl: string): Promise<string | null> {
  return new Promise((resolve) => {
    const img = new Image();
    img.onerror = () => resolve(null);
    img.onload = () => {
      if (img.naturalWidth === 0) return resolve(null);
      const size = thumbnailSize(img.naturalWidth, img.naturalHeight);
      const canvas = document.createElement("canvas");
      canvas.width = size.width;
      canvas.height = size.height;
      const ctx = canvas.getContext("2d");
      if (!ctx) return resolve(null);
      ctx.drawImage(img, 0, 0, size.width, size.height);
      resolve(canvas.toDataURL("image/jpeg", 0.82));
    };
    img.src = dataUrl;
  });
}

const MAX_PRINT_IMAGES = 500;

// One animation frame; a minimised or hidden window draws no frames, so a short timer stands
// in and a long export never stalls there.
export function frame(): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      resolve();
    };
    requestAnimationFrame(finish);
    setTimeout(finish, 100);
  });
}

// Settles after `ms` at the latest, whatever the promise does.
function atMost(promise: Promise<unknown>, ms: number): Promise<void> {
  return new Promise((resolve) => {
    const done = () => resolve();
    promise.then(done, done);
    setTimeout(done, ms);
  });
}

// Two frames, then the layout's catching up with its messages, then the decoding of every
// thumbnail (a failed or, in a hidden window, stalled decode is not waited for).
export async function waitForLayout(layout: HTMLElement | null, behind: RefObject<boolean>): Promise<void> {
  await frame();
  await frame();
  while (behind.current) await frame();
  if (!layout) return;
  await Promise.all([...layout.querySelectorAll("img")].map((img) => atMost(Promise.resolve().then(() => img.decode()), 2000)));
}

export interface PrintAssets {
  thumbnails: Map<string, string | null>;
  vcards: Map<string, PrintVcard | null>;
}

// Fills the thumbnails of the first 500 images and the vCard results; false when nothing was
// missing (the layout needs no redraw).
export async function prepareAttachments(
  udid: string,
  messages: MessageOut[],
  assets: PrintAssets,
  rules: Pick<PrintRules, "isImage" | "isVcard" | "contactFile">,
  onBusy: (on: boolean) => void,
  thumbnail: (dataUrl: string) => Promise<string | null> = printThumbnail,
): Promise<boolean> {
  const images: string[] = [];
  const vcards: string[] = [];
  for (const m of transcriptMessages(messages)) {
    for (const a of withoutCompanions(m.attachments)) {
      if (!a.path) continue;
      if (rules.isImage(a)) images.push(a.path);
      else if (rules.isVcard(a)) vcards.push(a.path);
    }
  }
  const firstImages = images.slice(0, MAX_PRINT_IMAGES);
  if (firstImages.every((p) => assets.thumbnails.has(p)) && vcards.every((p) => assets.vcards.has(p))) return false;
  onBusy(true);
  try {
    for (const path of firstImages) {
      if (assets.thumbnails.has(path)) continue;
      let thumb: string | null = null;
      try {
        const url = await invoke("read_attachment", { udid, path });
        if (url.startsWith("data:image/")) thumb = await thumbnail(url);
      } catch {
        thumb = null;
      }
      assets.thumbnails.set(path, thumb);
    }
    for (const path of vcards) {
      if (assets.vcards.has(path)) continue;
      assets.vcards.set(path, await rules.contactFile(udid, path).catch(() => null));
    }
  } finally {
    onBusy(false);
  }
  return true;
}
