// The shell's file and message dialogs as the interface uses them.
import { invokeShell, type DialogFilter } from "./index";

export type { DialogFilter } from "./index";

export function openDialog(options: {
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
  // The dialog window's title; the shell's own without one.
  title?: string;
}): Promise<string | null> {
  return invokeShell("plugin:dialog|open", {
    directory: options.directory ?? false,
    multiple: options.multiple ?? false,
    filters: options.filters ?? [],
    title: options.title ?? null,
  });
}

export function saveDialog(options: {
  defaultPath?: string;
  filters?: DialogFilter[];
}): Promise<string | null> {
  return invokeShell("plugin:dialog|save", {
    defaultPath: options.defaultPath ?? null,
    filters: options.filters ?? [],
  });
}

export type DialogKind = "warning" | "error";

export async function message(
  text: string,
  options: { title?: string; kind?: DialogKind; okLabel?: string } = {},
): Promise<void> {
  await invokeShell("plugin:dialog|message", {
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
  return invokeShell("plugin:dialog|confirm", {
    message: text,
    title: options.title ?? null,
    kind: options.kind ?? null,
    okLabel: labelled ? (options.okLabel ?? "Yes") : null,
    cancelLabel: labelled ? (options.cancelLabel ?? "No") : null,
  });
}
