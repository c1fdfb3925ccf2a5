// Page-wide caches of data that views fetch once and share: contact avatars and details, link
// previews, attachment data URLs and video posters. One promise per key, for as long as the page
// lives; a failed fetch stays cached as failed. The attachment data is bounded by size, oldest
// use first out, so a long scroll through photos cannot hold every image in memory.
import { attempt } from "../bridge";
import type { ContactDetail, LinkPreview } from "../bridge/records";

// One promise per key, never evicted.
export function promiseCache<T>(load: (key: string) => Promise<T>) {
  const entries = new Map<string, Promise<T>>();
  return {
    get(key: string): Promise<T> {
      let p = entries.get(key);
      if (!p) {
        p = load(key);
        entries.set(key, p);
      }
      return p;
    },
    clear: () => entries.clear(),
  };
}

// One promise per key while the total size of the settled values stays under `maxUnits`; the
// least recently used entries go first (a later use fetches again). In-flight entries count 0.
export function boundedCache<T>(maxUnits: number, sizeOf: (value: T) => number) {
  const entries = new Map<string, { promise: Promise<T>; size: number }>();
  let total = 0;
  const evict = () => {
    for (const [key, e] of entries) {
      if (total <= maxUnits || entries.size <= 1) break;
      entries.delete(key);
      total -= e.size;
    }
  };
  return {
    get(key: string, load: () => Promise<T>): Promise<T> {
      const hit = entries.get(key);
      if (hit) {
        entries.delete(key);
        entries.set(key, hit);
        return hit.promise;
      }
      const entry = { promise: load(), size: 0 };
      entries.set(key, entry);
      entry.promise.then((value) => {
        if (entries.get(key) !== entry) return;
        entry.size = sizeOf(value);
        total += entry.size;
        evict();
      });
      return entry.promise;
    },
    has: (key: string) => entries.has(key),
    totalUnits: () => total,
  };
}

// "{udid}:{contactId}" -> data URL or null (a failure counts as null).
export const avatars = promiseCache<string | null>(async (key) => {
  const [udid, id] = splitKey(key);
  const o = await attempt("get_contact_avatar", { udid, contactId: Number(id) });
  return o.ok ? o.value : null;
});

// "{udid}:{contactId}" -> the card, or null after a failure.
export const contactDetails = promiseCache<ContactDetail | null>(async (key) => {
  const [udid, id] = splitKey(key);
  const o = await attempt("get_contact_detail", { udid, contactId: Number(id) });
  return o.ok ? o.value : null;
});

// URL -> preview, or null after a failure.
export const linkPreviews = promiseCache<LinkPreview | null>(async (url) => {
  const o = await attempt("fetch_link_preview", { url });
  return o.ok ? o.value : null;
});

// About 160 MB of data-URL text (two bytes a character in the script engine).
const ATTACHMENT_DATA_UNITS = 80 * 1024 * 1024;
const attachmentStore = boundedCache<string | null>(ATTACHMENT_DATA_UNITS, (v) => v?.length ?? 0);

// "{udid}:{path}" -> data URL, or null after a failed read.
export function attachmentData(udid: string, path: string): Promise<string | null> {
  return attachmentStore.get(`${udid}:${path}`, async () => {
    const o = await attempt("read_attachment", { udid, path });
    return o.ok ? o.value : null;
  });
}

const posterStore = boundedCache<string>(16 * 1024 * 1024, (v) => v.length);

// path -> PNG data URL, or "" after a failure (no poster, no retry).
export function videoPoster(udid: string, path: string, mime: string | null): Promise<string> {
  return posterStore.get(path, async () => {
    const o = await attempt("video_thumbnail", { udid, path, mime });
    return o.ok ? o.value : "";
  });
}

// The udid may itself hold "@" but never ":", and a contact id is a number.
function splitKey(key: string): [string, string] {
  const at = key.lastIndexOf(":");
  return [key.slice(0, at), key.slice(at + 1)];
}
