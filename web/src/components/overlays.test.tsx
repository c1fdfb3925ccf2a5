import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, expect, test, vi } from "vitest";
import { BusyOverlay } from "./BusyOverlay";
import { LiveRegion } from "./LiveRegion";
import { announce } from "./announce";
import { Modal } from "./Modal";
import { StatusOverlay } from "./StatusOverlay";
import { openModalCount } from "./focusTrap";
import { status } from "./status";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// jsdom lays nothing out; every element counts as displayed unless it is hidden.
beforeAll(() => {
  Element.prototype.getClientRects = function (this: Element) {
    return ((this as HTMLElement).hidden ? [] : [{}]) as unknown as DOMRectList;
  };
});

let root: Root;
beforeEach(() => {
  document.body.innerHTML = '<button id="opener">Open</button><div id="host"></div>';
  document.getElementById("opener")!.focus();
  root = createRoot(document.getElementById("host")!);
});
afterEach(async () => {
  await act(async () => status.hide());
  await act(async () => root.unmount());
  expect(openModalCount()).toBe(0);
});

async function press(key: string, shiftKey = false) {
  await act(async () => {
    (document.activeElement ?? document.body).dispatchEvent(
      new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true }),
    );
  });
}
const focused = () => document.activeElement?.textContent ?? document.activeElement?.id;

test("after busy -> done the status overlay's OK button has the focus; closing gives it back", async () => {
  await act(async () => root.render(<StatusOverlay />));
  await act(async () => status.showBusy("Saving…"));
  expect(document.activeElement?.getAttribute("aria-label")).toBe("Saving…");
  await act(async () => status.showDone("Saved"));
  expect(document.activeElement?.tagName).toBe("BUTTON");
  expect(focused()).toBe("OK");
  await press("Escape");
  expect(status.current().kind).toBe("none");
  expect(document.activeElement?.id).toBe("opener");
});

// A screen's busy overlay with its own cancel action, and the page-wide status overlay.
function Screen(props: { onCancel: () => void }) {
  const [busy, setBusy] = useState(true);
  return (
    <>
      <button id="screen-button">Screen</button>
      {busy && <BusyOverlay message="Exporting…" onCancel={() => (props.onCancel(), setBusy(false))} />}
      <StatusOverlay />
    </>
  );
}

test("one Escape cancels only the top overlay: the done status above a busy overlay", async () => {
  const cancelBusy = vi.fn();
  await act(async () => root.render(<Screen onCancel={cancelBusy} />));
  expect(focused()).toBe("Cancel");
  await act(async () => status.showDone("Exported"));
  expect(focused()).toBe("OK");
  await press("Escape");
  expect(status.current().kind).toBe("none");
  expect(cancelBusy).not.toHaveBeenCalled();
  expect(focused()).toBe("Cancel");
  await press("Escape");
  expect(cancelBusy).toHaveBeenCalledTimes(1);
  expect(document.activeElement?.id).toBe("opener");
});

test("the status overlay stays on top of a modal opened after it, and hands it the focus", async () => {
  const cancelBusy = vi.fn();
  await act(async () => root.render(<StatusOverlay />));
  await act(async () => status.showDone("Saved"));
  await act(async () =>
    root.render(
      <>
        <StatusOverlay />
        <BusyOverlay message="Loading…" onCancel={cancelBusy} />
      </>,
    ),
  );
  expect(focused()).toBe("OK");
  await press("Tab");
  expect(focused()).toBe("OK");
  await press("Escape");
  expect(cancelBusy).not.toHaveBeenCalled();
  expect(focused()).toBe("Cancel");
  await press("Escape");
  expect(cancelBusy).toHaveBeenCalledTimes(1);
});

test("Tab and Shift+Tab cycle inside the top modal only", async () => {
  await act(async () =>
    root.render(
      <>
        <Modal label="lower" onCancel={() => {}}>
          <button>L1</button>
          <button>L2</button>
        </Modal>
        <Modal label="upper" onCancel={() => {}}>
          <button>U1</button>
          <button>U2</button>
        </Modal>
      </>,
    ),
  );
  expect(focused()).toBe("U1");
  await press("Tab", true);
  expect(focused()).toBe("U2");
  await act(async () => (document.activeElement as HTMLElement).focus());
  // Tab from the last wraps to the first of the same modal, never into the one below.
  const u2 = document.activeElement!;
  await act(async () => {
    u2.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true }));
  });
  expect(focused()).toBe("U1");
});

test("an announcement is said in the top modal's status region, and moves to the page's when that modal closes first", async () => {
  function Page(props: { dialog: boolean }) {
    return (
      <>
        {props.dialog && (
          <Modal label="Export all conversations" onCancel={() => {}}>
            <button type="button">Start</button>
          </Modal>
        )}
        <StatusOverlay />
        <LiveRegion />
      </>
    );
  }
  // Which region says what: "page" or the label of the modal it sits in.
  const heard = () =>
    [...document.querySelectorAll('[role="status"][aria-live="polite"]')]
      .filter((r) => r.textContent !== "")
      .map((r) => [r.closest('[aria-modal="true"]')?.getAttribute("aria-label") ?? "page", r.textContent]);

  await act(async () => root.render(<Page dialog />));
  await act(async () => announce("Exporting 1 of 3…"));
  expect(heard()).toEqual([["Export all conversations", "Exporting 1 of 3…"]]);
  // Closed in the same breath as the report: the page's region says it.
  await act(async () => {
    root.render(<Page dialog={false} />);
    announce("Exported 3 conversations to a folder of CSV files.");
  });
  expect(heard()).toEqual([["page", "Exported 3 conversations to a folder of CSV files."]]);

  // The status overlay hidden just before the outcome is told, as an export does.
  await act(async () => status.showBusy("Writing CSV…"));
  await act(async () => {
    status.hide();
    announce("Saved 3 messages to Ann.csv.");
  });
  expect(heard()).toEqual([["page", "Saved 3 messages to Ann.csv."]]);
});
