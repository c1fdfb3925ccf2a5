import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { trapFocus } from "./focusTrap";
import { menuKeyDown } from "./menuKeys";
import { lockForColumnDrag } from "./panes";
import type { KeyboardEvent as ReactKeyboardEvent } from "react";

// jsdom lays nothing out; every element counts as displayed unless it is hidden.
beforeAll(() => {
  Element.prototype.getClientRects = function (this: Element) {
    const hidden = (this as HTMLElement).hidden;
    return (hidden ? [] : [{}]) as unknown as DOMRectList;
  };
});
afterEach(() => {
  document.body.innerHTML = "";
});

function press(key: string, shiftKey = false) {
  const e = new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true });
  (document.activeElement ?? document.body).dispatchEvent(e);
  return e;
}

describe("focus trap", () => {
  function dialog(html: string) {
    document.body.innerHTML = `<button id="opener">Open</button><div id="panel" tabindex="-1">${html}</div>`;
    document.getElementById("opener")!.focus();
    return document.getElementById("panel")!;
  }

  test.each([
    ['<button id="a">A</button><input id="b" data-autofocus>', "b"],
    ['<button id="a" disabled>A</button><a id="b" href="#">B</a>', "b"],
    ['<button id="a" hidden>A</button><textarea id="b"></textarea>', "b"],
    ["<p>text only</p>", "panel"],
  ])("opening %s focuses #%s", (html, want) => {
    const release = trapFocus(dialog(html), () => {});
    expect(document.activeElement?.id).toBe(want);
    release();
  });

  test("Tab and Shift+Tab wrap inside the panel; Escape runs the cancel action", () => {
    const cancel = vi.fn();
    const release = trapFocus(dialog('<button id="a">A</button><select id="b"></select><button id="c">C</button>'), cancel);
    document.getElementById("c")!.focus();
    const tab = press("Tab");
    expect(tab.defaultPrevented).toBe(true);
    expect(document.activeElement?.id).toBe("a");
    press("Tab", true);
    expect(document.activeElement?.id).toBe("c");
    document.getElementById("opener")!.focus();
    press("Tab", true);
    expect(document.activeElement?.id).toBe("c");
    const esc = press("Escape");
    expect(esc.defaultPrevented).toBe(true);
    expect(cancel).toHaveBeenCalledTimes(1);
    release();
    expect(document.activeElement?.id).toBe("opener");
    press("Escape");
    expect(cancel).toHaveBeenCalledTimes(1);
  });

  test("a radio group is one tab stop: Shift+Tab from its checked radio wraps; Tab from outside comes in first", () => {
    const panel = dialog(
      '<input type="radio" name="f" id="r1"><input type="radio" name="f" id="r2" checked><input type="radio" name="f" id="r3"><button id="go">Go</button>',
    );
    const release = trapFocus(panel, () => {});
    expect(document.activeElement?.id).toBe("r2");
    expect(press("Tab", true).defaultPrevented).toBe(true);
    expect(document.activeElement?.id).toBe("go");
    // The focus fell to the body (a control turned disabled): Tab brings it back into the panel.
    (document.activeElement as HTMLElement).blur();
    expect(press("Tab").defaultPrevented).toBe(true);
    expect(document.activeElement?.id).toBe("r2");
    release();
  });

  test("Tab with nothing focusable stays put", () => {
    const release = trapFocus(dialog("<p>nothing</p>"), () => {});
    expect(press("Tab").defaultPrevented).toBe(true);
    release();
  });

  test("focus does not return to an opener that left the document", () => {
    const release = trapFocus(dialog('<button id="a">A</button>'), () => {});
    document.getElementById("opener")!.remove();
    release();
    expect(document.activeElement?.id).toBe("a");
  });
});

describe("menu keys", () => {
  function menu() {
    document.body.innerHTML =
      '<button id="open">Menu</button><div id="m"><button role="menuitem" id="i1"></button><button role="menuitem" id="i2"></button><button role="menuitem" id="i3"></button></div>';
    return document.getElementById("m")!;
  }
  function key(m: HTMLElement, k: string, close = () => {}) {
    const native = new KeyboardEvent("keydown", { key: k, cancelable: true });
    const e = {
      key: k,
      currentTarget: m,
      preventDefault: () => native.preventDefault(),
    } as unknown as ReactKeyboardEvent<HTMLElement>;
    menuKeyDown(e, close, document.getElementById("open"));
    return native.defaultPrevented;
  }

  test.each([
    ["i1", "ArrowDown", "i2"],
    ["i3", "ArrowDown", "i1"],
    ["i1", "ArrowUp", "i3"],
    ["i2", "ArrowUp", "i1"],
    ["i2", "Home", "i1"],
    ["i1", "End", "i3"],
  ])("from %s, %s moves to %s", (from, k, to) => {
    const m = menu();
    document.getElementById(from)!.focus();
    expect(key(m, k)).toBe(true);
    expect(document.activeElement?.id).toBe(to);
  });

  test("the arrows pass over a disabled item", () => {
    const m = menu();
    (document.getElementById("i2") as HTMLButtonElement).disabled = true;
    document.getElementById("i1")!.focus();
    key(m, "ArrowDown");
    expect(document.activeElement?.id).toBe("i3");
    key(m, "ArrowUp");
    expect(document.activeElement?.id).toBe("i1");
  });

  test("Tab closes and hands the focus to the opening button without taking the key, so the browser moves on from there", () => {
    const m = menu();
    document.getElementById("i2")!.focus();
    const close = vi.fn();
    expect(key(m, "Tab", close)).toBe(false);
    expect(close).toHaveBeenCalled();
    expect(document.activeElement?.id).toBe("open");
  });

  test("Escape closes and returns focus to the opening button; other keys pass", () => {
    const m = menu();
    document.getElementById("i2")!.focus();
    const close = vi.fn();
    expect(key(m, "Escape", close)).toBe(true);
    expect(close).toHaveBeenCalled();
    expect(document.activeElement?.id).toBe("open");
    expect(key(m, "a")).toBe(false);
  });
});

test("column drag lock turns selection off until the mouse is released anywhere", () => {
  document.body.style.cursor = "pointer";
  lockForColumnDrag();
  expect(document.body.style.userSelect).toBe("none");
  expect(document.body.style.cursor).toBe("col-resize");
  window.dispatchEvent(new MouseEvent("mouseup"));
  expect(document.body.style.userSelect).toBe("");
  expect(document.body.style.cursor).toBe("pointer");
});
