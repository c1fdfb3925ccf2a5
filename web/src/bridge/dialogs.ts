// The shell's file and message dialogs as the interface uses them.
import { invoke } from "./index";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export function openDialog(options: {
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|open", {
    directory: options.directory ?? false,
    multiple: options.multiple ?? false,
    filters: options.filters ?? [],
  });
}

export function saveDialog(options: {
  defaultPath?: string;
  filters?: DialogFilter[];
}): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", {
    defaultPath: options.defaultPath ?? null,
    filters: options.filters ?? [],
  });
}

export type DialogKind = "warning" | "error";

export function message(
  text: string,
  options: { title?: string; kind?: DialogKind; okLabel?: string } = {},
): Promise<void> {
  return invoke<void>("plugin:dialog|message", {
    message: text,
    title: options.title ?? null,
    kind: options.kind ?? null,
    okLabel: options.okLabel ?? null,
  });
}

// With either label given, two buttons: okLabel (default "Yes") and cancelLabel (default "No");
// with neither, the shell's own Yes/No pair. True exactly when the OK button was chosen.
export function confirm(
  text: string,
  options: { title?: string; kind?: DialogKind; okLabel?: string; cancelLabel?: string } = {},
): Promise<boolean> {
  const labelled = options.okLabel !== undefined || options.cancelLabel !== undefined;
  return invoke<boolean>("plugin:dialog|confirm", {
    message: text,
    title: options.title ?? null,
    kind: options.kind ?? null,
    okLabel: labelled ? (options.okLabel ?? "Yes") : null,
    cancelLabel: labelled ? (options.cancelLabel ?? "No") : null,
  });
}
