// The lowest layer of the bridge: how one message reaches the shell and how the shell's events
// come back. In the application the shell provides `webkit.messageHandlers.qv`, whose reply is
// an envelope; a test harness may stand in for exactly this object and nothing above it.

export type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

export interface ShellMessage {
  cmd: string;
  args: Record<string, unknown>;
}

interface MessageHandler {
  postMessage(message: ShellMessage): Promise<Envelope>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { qv?: MessageHandler } };
    // Called by the shell with an event name and its payload as JSON text.
    __qvDeliver?: (event: string, payloadJson: string) => void;
    // The loopback media server's base URL for this run, set by the shell before the page runs.
    __qvMediaBase?: string;
  }
}

export function post(message: ShellMessage): Promise<Envelope> {
  const handler = window.webkit?.messageHandlers?.qv;
  if (!handler) return Promise.resolve({ ok: false, error: "The shell bridge is not available" });
  return handler.postMessage(message);
}

export function onShellEvent(deliver: (event: string, payload: unknown) => void): void {
  window.__qvDeliver = (event, payloadJson) => {
    let payload: unknown;
    try {
      payload = JSON.parse(payloadJson);
    } catch {
      return;
    }
    deliver(event, payload);
  };
}
