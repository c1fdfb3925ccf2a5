// How a group is marked and how its marker is chosen: the marker (emoji or colour dot), the
// preview beside a name, the colour picker, the emoji field and the picker that switches the two.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { attempt } from "../../bridge";
import { dotDiameter, GROUP_COLOURS, hexFieldColour, isValidColour, namedColour } from "./groupModel";

export function GroupMarker(props: { emoji: string | null; colour: string; size?: number }) {
  const size = props.size ?? 14;
  if (props.emoji) {
    return (
      <span className="qv-marker-emoji" style={{ fontSize: size }} aria-hidden="true">
        {props.emoji}
      </span>
    );
  }
  const d = dotDiameter(size);
  return <span className="qv-marker-dot" style={{ width: d, height: d, background: props.colour }} aria-hidden="true" />;
}

export function GroupPreview(props: { name: string; colour: string; emoji: string; caption: string; size?: number }) {
  const size = props.size ?? 44;
  const emoji = props.emoji.trim();
  return (
    <div className="qv-group-preview">
      <span
        className={"qv-group-preview-box" + (emoji ? " qv-group-preview-neutral" : "")}
        style={{ width: size, height: size, minWidth: size, background: emoji ? undefined : props.colour + "26" }}
      >
        <GroupMarker emoji={emoji || null} colour={props.colour} size={Math.round(size / 2)} />
      </span>
      <span className="qv-group-preview-text">
        <b>{props.name.trim() || "New group"}</b>
        <span className="qv-group-preview-caption">{props.caption.trim() || "How it appears in your Groups list"}</span>
      </span>
    </div>
  );
}

const ring = (colour: string) => `0 0 0 2px var(--qvl-app-bg), 0 0 0 4px ${colour}`;

export function ColourPicker(props: { value: string; onChange: (hex: string) => void; swatch?: number }) {
  const size = props.swatch ?? 24;
  const valid = isValidColour(props.value);
  const custom = valid && !namedColour(props.value);
  const [text, setText] = useState(props.value);
  // The field follows a value chosen elsewhere, but keeps what is being typed while it is valid.
  const typed = useRef(props.value);
  useEffect(() => {
    if (props.value !== typed.current) setText(props.value);
    typed.current = props.value;
  }, [props.value]);

  const box = { width: size, height: size };
  // One tab stop for the twelve (the chosen one, else the first); the arrows choose the next or
  // the previous, round the ends, as a radio group does.
  const chosen = GROUP_COLOURS.findIndex((c) => props.value.toUpperCase() === c.hex);
  const swatches = useRef<(HTMLButtonElement | null)[]>([]);
  const onKey = (e: KeyboardEvent<HTMLButtonElement>, i: number) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
    if (step === undefined) return;
    e.preventDefault();
    const next = (i + step + GROUP_COLOURS.length) % GROUP_COLOURS.length;
    props.onChange(GROUP_COLOURS[next].hex);
    swatches.current[next]?.focus();
  };
  return (
    <div className="qv-colour-picker" role="radiogroup" aria-label="Group color">
      {GROUP_COLOURS.map((c, i) => {
        const on = i === chosen;
        return (
          <button
            key={c.hex}
            ref={(el) => {
              swatches.current[i] = el;
            }}
            type="button"
            role="radio"
            aria-checked={on}
            aria-label={c.name}
            title={c.name}
            tabIndex={on || (chosen < 0 && i === 0) ? 0 : -1}
            className="qv-swatch"
            style={{ ...box, background: c.hex, boxShadow: on ? ring(c.hex) : undefined }}
            onClick={() => props.onChange(c.hex)}
            onKeyDown={(e) => onKey(e, i)}
          />
        );
      })}
      <span className="qv-swatch qv-swatch-custom" style={{ ...box, boxShadow: custom ? ring(props.value) : undefined }}>
        {custom && (
          <span className="qv-swatch-dot" style={{ width: size * 0.55, height: size * 0.55, background: props.value }} aria-hidden="true" />
        )}
        <input
          type="color"
          title="Any color: opens the color picker"
          aria-label="Custom color"
          value={valid ? props.value.toLowerCase() : "#808080"}
          onChange={(e) => props.onChange(e.currentTarget.value)}
        />
      </span>
      <input
        type="text"
        className="qv-hex-field"
        maxLength={7}
        placeholder="#RRGGBB"
        title="Or type a hex color"
        aria-label="Hex color"
        spellCheck={false}
        value={text}
        onChange={(e) => {
          const t = e.currentTarget.value;
          setText(t);
          const hex = hexFieldColour(t);
          if (hex) {
            typed.current = hex;
            props.onChange(hex);
          }
        }}
      />
    </div>
  );
}

export function EmojiField(props: { value: string; onChange: (emoji: string) => void }) {
  const field = useRef<HTMLInputElement>(null);
  return (
    <div className="qv-emoji-field">
      <input
        ref={field}
        type="text"
        maxLength={8}
        placeholder="Emoji: blank uses the color"
        aria-label="Emoji"
        value={props.value}
        onChange={(e) => props.onChange(e.currentTarget.value)}
      />
      <button
        type="button"
        className="qv-button"
        title="Browse all emoji (⌃⌘Space)"
        onClick={() => {
          field.current?.focus();
          void attempt("open_emoji_picker");
        }}
      >
        😀
      </button>
    </div>
  );
}

export function MarkerPicker(props: {
  colour: string;
  onColour: (hex: string) => void;
  emoji: string;
  onEmoji: (emoji: string) => void;
  swatch?: number;
}) {
  const [mode, setMode] = useState<"dot" | "emoji">(props.emoji ? "emoji" : "dot");
  return (
    <div className="qv-marker-picker">
      <div className="qv-toggle-pair">
        <button
          type="button"
          aria-pressed={mode === "dot"}
          title="Mark this group with a colored dot"
          onClick={() => {
            setMode("dot");
            props.onEmoji("");
          }}
        >
          Color dot
        </button>
        <button type="button" aria-pressed={mode === "emoji"} title="Mark this group with an emoji instead" onClick={() => setMode("emoji")}>
          Emoji
        </button>
      </div>
      {mode === "dot" ? (
        <ColourPicker value={props.colour} onChange={props.onColour} swatch={props.swatch} />
      ) : (
        <EmojiField value={props.emoji} onChange={props.onEmoji} />
      )}
    </div>
  );
}
