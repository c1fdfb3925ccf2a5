// The border between two panes as a window splitter (WAI-ARIA): dragged with the mouse, and
// from the keyboard a focusable separator whose value is the primary pane's width in pixels.
import type { KeyboardEvent, MouseEvent } from "react";

// Pixels per arrow press; with Shift, a larger step.
const STEP = 10;
const BIG_STEP = 50;

export function PaneDivider(props: {
  className: string;
  label: string;
  // The id of the pane whose width this sets.
  controls: string;
  value: number;
  min: number;
  max: number;
  onChange: (width: number) => void;
  onMouseDown: (e: MouseEvent) => void;
}) {
  const { value, min, max } = props;
  const onKey = (e: KeyboardEvent) => {
    const step = e.shiftKey ? BIG_STEP : STEP;
    const next = { ArrowLeft: value - step, ArrowRight: value + step, Home: min, End: max }[e.key];
    if (next === undefined) return;
    e.preventDefault();
    props.onChange(Math.min(max, Math.max(min, next)));
  };
  return (
    <div
      className={props.className}
      role="separator"
      aria-orientation="vertical"
      aria-label={props.label}
      aria-controls={props.controls}
      aria-valuenow={value}
      aria-valuemin={min}
      aria-valuemax={max}
      tabIndex={0}
      onKeyDown={onKey}
      onMouseDown={props.onMouseDown}
    />
  );
}
