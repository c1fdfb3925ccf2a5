import { beforeEach, describe, expect, test } from "vitest";
import { parsePaneWidth } from "./storage";
import { applyPalette, applyTheme, storedPalette, storedTheme } from "./theme";
import { status } from "./components/status";

describe("parsePaneWidth (default 320, range 200-520)", () => {
  test.each([
    [null, 320],
    ["abc", 320],
    ["0", 320],
    ["-40", 320],
    ["Infinity", 320],
    ["9999", 520],
    ["150", 200],
    ["333", 333],
    ["260.5", 260.5],
  ])("stored %s -> %d", (stored, want) => expect(parsePaneWidth(stored, 320, 200, 520)).toBe(want));
});

describe("theme and palette at start", () => {
  beforeEach(() => localStorage.clear());
  test.each([
    ["dark", "dark"],
    ["Dark", "light"],
    ["", "light"],
    [null, "light"],
  ])("qv.theme %s -> %s", (stored, want) => {
    if (stored !== null) localStorage.setItem("qv.theme", stored);
    expect(storedTheme()).toBe(want);
  });
  test.each([
    ["harbor", "harbor"],
    ["bubblegum", "bubblegum"],
    ["Ledger", "classic"],
    ["teal", "classic"],
    [null, "classic"],
  ])("qv.palette %s -> %s", (stored, want) => {
    if (stored !== null) localStorage.setItem("qv.palette", stored);
    expect(storedPalette()).toBe(want);
  });

  test("applying writes the root element and both keys", () => {
    applyTheme("dark");
    applyPalette("vault");
    const root = document.documentElement;
    expect(root.classList.contains("dark")).toBe(true);
    expect(root.style.colorScheme).toBe("dark");
    expect(root.getAttribute("data-qvl-theme")).toBe("vault");
    expect(localStorage.getItem("qv.theme")).toBe("dark");
    expect(localStorage.getItem("qv.palette")).toBe("vault");
    applyTheme("light");
    expect(root.classList.contains("dark")).toBe(false);
    expect(root.style.colorScheme).toBe("light");
  });
});

test("status overlay: the last call wins and every subscriber sees it", () => {
  const seen: string[] = [];
  const off = status.subscribe((s) => seen.push(s.kind));
  status.showBusy("Saving…");
  status.showDone("Saved");
  status.hide();
  off();
  status.showBusy("ignored");
  expect(seen).toEqual(["busy", "done", "none"]);
  expect(status.current()).toEqual({ kind: "busy", label: "ignored" });
  status.hide();
});
