// One attachment inside a message bubble: inline image, video player, audio player, contact-file
// card or file chip, each with Save. Images and audio report once when they have settled, so the
// conversation view can reveal itself without jumps.
import { useEffect, useRef, useState } from "react";
import { attempt, localFileUrl } from "../../bridge";
import { message, saveDialog } from "../../bridge/dialogs";
import type { AttachmentOut } from "../../bridge/records";
import { usPhoneFormat } from "../../display";
import { attachmentData, videoPoster } from "../../state/caches";
import {
  KIND_ICON,
  KIND_LABEL,
  attachmentKind,
  attachmentSizeLabel,
  dataUrlText,
  fileNameOf,
  isAudio,
  isVcard,
  isVideo,
  parseVcard,
  saveAsName,
  triedAsImage,
  type VcardCard,
} from "./attachmentModel";

export interface AttachmentProps {
  udid: string;
  attachment: AttachmentOut;
  onSettled: () => void;
  onImage: (src: string) => void;
}

async function save(udid: string, a: AttachmentOut) {
  if (!a.path) return;
  let dest: string | null;
  try {
    dest = await saveDialog({ defaultPath: saveAsName(a.filename) });
  } catch {
    return;
  }
  if (typeof dest !== "string") return;
  const o = await attempt("export_attachment", { udid, path: a.path, dest });
  if (!o.ok) await message(o.error, { title: "Couldn't save attachment", kind: "error" }).catch(() => {});
}

function DownloadIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.6">
      <path d="M8 2v8m-3.5-3.5L8 10l3.5-3.5M3 13.5h10" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

function HoverSave(props: { onSave: () => void }) {
  return (
    <button
      type="button"
      className="qv-hover-save"
      title="Save to disk"
      aria-label="Save to disk"
      onClick={(e) => {
        e.stopPropagation();
        props.onSave();
      }}
    >
      <DownloadIcon />
    </button>
  );
}

// Calls `fn` at most once for the life of the component.
function useOnce(fn: () => void) {
  const done = useRef(false);
  const latest = useRef(fn);
  latest.current = fn;
  return () => {
    if (done.current) return;
    done.current = true;
    latest.current();
  };
}

export function AttachmentView(props: AttachmentProps) {
  const { udid, attachment: a } = props;
  const settle = useOnce(props.onSettled);
  const [imageFailed, setImageFailed] = useState(false);

  if (triedAsImage(a) && !imageFailed) {
    return (
      <InlineImage
        {...props}
        onSettled={settle}
        onFailed={() => {
          setImageFailed(true);
          settle();
        }}
      />
    );
  }
  if (isVideo(a) && a.path) return <VideoPlayer udid={udid} attachment={a} />;
  if (isAudio(a) && a.path) {
    return (
      <div className="qv-audio-row">
        <AudioPlayer udid={udid} attachment={a} onSettled={settle} />
        <button type="button" className="qv-save-small" title="Save to disk" onClick={() => save(udid, a)}>
          <DownloadIcon />
        </button>
      </div>
    );
  }
  if (isVcard(a) && a.path) return <VcardView udid={udid} attachment={a} />;
  return <FileChip udid={udid} attachment={a} />;
}

function InlineImage(props: AttachmentProps & { onFailed: () => void }) {
  const { udid, attachment: a } = props;
  const [url, setUrl] = useState<string | null>(null);
  const failed = useRef(props.onFailed);
  failed.current = props.onFailed;

  useEffect(() => {
    let live = true;
    attachmentData(udid, a.path as string).then((data) => {
      if (!live) return;
      if (data && data.startsWith("data:image/")) setUrl(data);
      else failed.current();
    });
    return () => {
      live = false;
    };
  }, [udid, a.path]);

  if (!url) return <div className="qv-image-loading">Loading…</div>;
  return (
    <div className="qv-media-box qv-image-box">
      <button type="button" className="qv-image-button" title="View full size" onClick={() => props.onImage(url)}>
        <img
          className="qv-inline-image"
          src={url}
          alt={a.filename || "Attachment"}
          onLoad={props.onSettled}
          onError={props.onFailed}
        />
      </button>
      <HoverSave onSave={() => save(udid, a)} />
    </div>
  );
}

function VideoPlayer(props: { udid: string; attachment: AttachmentOut }) {
  const { udid, attachment: a } = props;
  const path = a.path as string;
  const [poster, setPoster] = useState("");
  const [broken, setBroken] = useState(false);

  useEffect(() => {
    let live = true;
    videoPoster(udid, path, a.mime_type).then((p) => live && setPoster(p));
    return () => {
      live = false;
    };
  }, [udid, path, a.mime_type]);

  return (
    <div className="qv-media-box qv-video-box">
      {broken ? (
        <div className="qv-video-broken">
          {poster && <img src={poster} alt="" className="qv-video-poster-dim" />}
          <span className="qv-video-note">🎬 This video can't play here. Hover and Save to watch it</span>
        </div>
      ) : (
        <video
          className="qv-video"
          controls
          preload="metadata"
          src={localFileUrl(path)}
          poster={poster || undefined}
          onError={() => setBroken(true)}
        />
      )}
      <HoverSave onSave={() => save(udid, a)} />
    </div>
  );
}

function clock(seconds: number): string {
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function audioTimeLabel(current: number, duration: number | null): string {
  if (current > 0) return clock(current);
  if (duration !== null) return clock(duration);
  return "–:––";
}

function AudioPlayer(props: { udid: string; attachment: AttachmentOut; onSettled: () => void }) {
  const { udid, attachment: a } = props;
  const path = a.path as string;
  const el = useRef<HTMLAudioElement>(null);
  const [src, setSrc] = useState(() => localFileUrl(path));
  const [retried, setRetried] = useState(false);
  const [failed, setFailed] = useState(false);
  const [duration, setDuration] = useState<number | null>(null);
  const [position, setPosition] = useState(0);
  const [playing, setPlaying] = useState(false);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const fail = () => {
    setFailed(true);
    props.onSettled();
  };
  const onError = async () => {
    if (retried) return fail();
    setRetried(true);
    const o = await attempt("read_attachment", { udid, path });
    if (!live.current) return;
    if (o.ok) setSrc(o.value);
    else fail();
  };

  if (failed) {
    return (
      <span className="qv-file-chip qv-audio-failed">
        <span aria-hidden="true">🎤</span> Audio message
      </span>
    );
  }
  const toggle = () => {
    const audio = el.current;
    if (!audio) return;
    if (playing) {
      audio.pause();
      return;
    }
    audio.play().catch(fail);
  };
  const max = duration ?? 0;
  return (
    <span className="qv-audio">
      <audio
        ref={el}
        preload="metadata"
        src={src}
        onError={onError}
        onLoadedMetadata={(e) => {
          const d = e.currentTarget.duration;
          setDuration(Number.isFinite(d) ? d : null);
          props.onSettled();
        }}
        onTimeUpdate={(e) => setPosition(e.currentTarget.currentTime)}
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={(e) => {
          e.currentTarget.currentTime = 0;
          setPosition(0);
          setPlaying(false);
        }}
      />
      <button
        type="button"
        className="qv-audio-play"
        aria-label={playing ? "Pause audio message" : "Play audio message"}
        title={playing ? "Pause" : "Play"}
        onClick={toggle}
      >
        {playing ? "❚❚" : "▶"}
      </button>
      <input
        type="range"
        className="qv-audio-seek"
        min={0}
        max={max}
        step={0.1}
        value={Math.min(position, max)}
        disabled={duration === null}
        aria-label="Seek within audio message"
        onChange={(e) => {
          const t = Number(e.currentTarget.value);
          if (el.current) el.current.currentTime = t;
          setPosition(t);
        }}
      />
      <span className="qv-audio-time">{audioTimeLabel(position, duration)}</span>
    </span>
  );
}

function VcardView(props: { udid: string; attachment: AttachmentOut }) {
  const { udid, attachment: a } = props;
  const [card, setCard] = useState<VcardCard | null>(null);

  useEffect(() => {
    let live = true;
    attachmentData(udid, a.path as string).then((data) => {
      if (!live || !data) return;
      try {
        setCard(parseVcard(dataUrlText(data)));
      } catch {
        // An unreadable file leaves the card as drawn.
      }
    });
    return () => {
      live = false;
    };
  }, [udid, a.path]);

  const location = card?.kind === "location";
  const title = card
    ? card.kind === "location"
      ? card.name || "Shared location"
      : card.name || fileNameOf(a.filename) || "Contact card"
    : fileNameOf(a.filename) || "Contact card";
  return (
    <div className="qv-vcard">
      <span className="qv-vcard-icon" aria-hidden="true">
        {location ? "📍" : "👤"}
      </span>
      <span className="qv-vcard-text">
        <span className="qv-vcard-title" title={title}>
          {title}
        </span>
        {card?.kind === "location" && card.mapsUrl && (
          <a href={card.mapsUrl} target="_blank" rel="noreferrer" title="Open this location in Apple Maps">
            Open in Maps
          </a>
        )}
        {card?.kind === "contact" && card.detail && <span className="qv-vcard-detail">{usPhoneFormat(card.detail)}</span>}
      </span>
      <button type="button" className="qv-link-button" title="Save the contact file to your Mac" onClick={() => save(udid, a)}>
        Save
      </button>
    </div>
  );
}

function FileChip(props: { udid: string; attachment: AttachmentOut }) {
  const { udid, attachment: a } = props;
  const kind = attachmentKind(a);
  const size = attachmentSizeLabel(a.total_bytes);
  const name = fileNameOf(a.filename) || a.mime_type || KIND_LABEL[kind];
  return (
    <span className="qv-file-chip">
      <span aria-hidden="true">{KIND_ICON[kind]}</span>
      <span className="qv-file-name" title={name}>
        {name}
      </span>
      {size && <span className="qv-file-size">({size})</span>}
      {a.path ? (
        <button type="button" className="qv-link-button" title="Save this file to your Mac" onClick={() => save(udid, a)}>
          Save
        </button>
      ) : (
        <span className="qv-file-missing">(not in backup)</span>
      )}
    </span>
  );
}
