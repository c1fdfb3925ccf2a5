// Checks of the screen a browser test has open, as a user would meet it: axe-core's WCAG 2.1 A
// and AA rules, and a geometry check of our own (text cut without an ellipsis and a title,
// controls covering each other or running out of the window). Each screen is checked at the
// window's minimum and default sizes, in the light and the dark appearance, and the page is put
// back as it was. Problems are gathered per test and reported together by `assertClean`.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(new URL("../../web/package.json", import.meta.url));
const AXE_SOURCE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

// The window "main" of the shell: its minimum and its default size.
export const SIZES = [
  { name: "minimum", width: 780, height: 650 },
  { name: "default", width: 1300, height: 860 },
];
const APPEARANCES = ["light", "dark"];
const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];

// Contrast that the palettes themselves fix (their selection, sent-bubble, link and gradient
// pairs): the system's design, left as it is. Only contrast is excused (axe's color-contrast rule
// and the border check below), and only for elements these selectors match; every other text
// must read at 4.5:1 and every other control border at 3:1.
export const PALETTE_CONTRAST = [
  // --qvl-on-select and --qvl-on-select-dim on --qvl-select-bg: the selected sidebar row,
  // conversation row and group row, the selected tag, filter chips and pressed toggles.
  ".qv-selected, .qv-selected *",
  ".qv-chatrow-selected, .qv-chatrow-selected *",
  ".qv-tag-select",
  ".qv-chip-on, .qv-chip-on *",
  ".qv-search-chip-on",
  '.qv-toggle-pair [aria-pressed="true"]',
  // A selected group filter chip: white on the group's own colour, as the group chip's rules give.
  ".qv-chip-group-on, .qv-chip-group-on *",
  // --qvl-on-sent on --qvl-sent-bg.
  ".qv-bubble-sent, .qv-bubble-sent *",
  // --qvl-link on the page and sidebar colours.
  ".qv-link-button, .qv-link-button *",
  ".qv-count-link",
  ".qv-vcard-text a",
  ".qv-search-clear",
  // --qvl-on-grad on the call-to-action gradient (axe reads its flat fallback colour).
  ".qvl-cta, .qvl-cta *",
];

// Runs in the page: what a person would see as broken. Returns one line per problem.
function geometryProblems(allowed) {
  const problems = [];
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const CONTROL = "button, input, select, textarea, a[href], [role=button], [role=menuitem], [role=option], [role=radio], [role=tab]";
  const LAYER = "[role=menu], [role=dialog], [role=alertdialog], [role=tooltip]";
  const describe = (el) => {
    const cls = typeof el.className === "string" && el.className.trim() ? "." + el.className.trim().split(/\s+/).join(".") : "";
    const text = (el.innerText ?? el.value ?? "").replace(/\s+/g, " ").trim().slice(0, 40);
    return `${el.tagName.toLowerCase()}${cls}${text ? ` "${text}"` : ""}`;
  };
  const shown = (el) => el.checkVisibility({ opacityProperty: true, visibilityProperty: true });
  // While a modal dialog is open only it is looked at; everything under it is covered by design.
  const modals = [...document.querySelectorAll("[aria-modal=true]")].filter(shown);
  const scope = modals.length > 0 ? modals[modals.length - 1] : document.body;

  // The boxes that clip an element, innermost first, ending with the window itself; the
  // innermost one that cuts a rect decides: a scrolling box lets the user bring it into view,
  // any other box hides the rest for good.
  const clippers = (el, self) => {
    const list = [];
    const box = (a) => {
      const b = a.getBoundingClientRect();
      const left = b.left + a.clientLeft;
      const top = b.top + a.clientTop;
      return { left, top, right: left + a.clientWidth, bottom: top + a.clientHeight };
    };
    const clips = (cs) => !(cs.overflowX === "visible" && cs.overflowY === "visible");
    const own = getComputedStyle(el);
    if (self && clips(own)) list.push({ el, scrolls: /auto|scroll/.test(own.overflowX + own.overflowY), box: box(el) });
    // A positioned box escapes the clipping of the ancestors between it and its containing block.
    let position = own.position;
    let block = position === "absolute" ? el.offsetParent : null;
    for (let a = el.parentElement; position !== "fixed" && a && a !== document.body && a !== document.documentElement; a = a.parentElement) {
      if (block && a !== block) continue;
      block = null;
      const cs = getComputedStyle(a);
      if (clips(cs)) list.push({ el: a, scrolls: /auto|scroll/.test(cs.overflowX + cs.overflowY), box: box(a) });
      position = cs.position;
      if (position === "absolute") block = a.offsetParent;
    }
    list.push({ el: null, scrolls: false, box: { left: 0, top: 0, right: vw, bottom: vh } });
    return list;
  };
  const outside = (rect, box) => rect.left < box.left - 1 || rect.right > box.right + 1 || rect.top < box.top - 1 || rect.bottom > box.bottom + 1;
  const cutter = (rect, list) => list.find((c) => outside(rect, c.box)) ?? null;
  const seenPart = (rect, list) => {
    const r = { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
    for (const { box } of list) {
      r.left = Math.max(r.left, box.left);
      r.top = Math.max(r.top, box.top);
      r.right = Math.min(r.right, box.right);
      r.bottom = Math.min(r.bottom, box.bottom);
    }
    return r;
  };
  const related = (a, b) => a === b || a.contains(b) || b.contains(a);
  // The control or text-bearing element at a point, or null for a bare layer (a backdrop).
  const solidAt = (x, y) => {
    for (let e = document.elementFromPoint(x, y); e; e = e.parentElement) {
      if (e.matches(CONTROL)) return e;
      if ([...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) return e;
      if (e.matches(LAYER) || getComputedStyle(e).position === "fixed") return null;
    }
    return null;
  };
  const inLayer = (e) => e.closest(LAYER);
  const coveredBy = (el, rect) => {
    const x = (rect.left + rect.right) / 2;
    const y = (rect.top + rect.bottom) / 2;
    if (x < 0 || y < 0 || x >= vw || y >= vh) return null;
    const hit = solidAt(x, y);
    if (!hit || related(hit, el)) return null;
    // A menu or dialog floats above the screen on purpose.
    if (inLayer(hit) && !inLayer(el)) return null;
    return hit;
  };

  // Text: each element's own lines must be seen whole, or cut with an ellipsis under a title
  // that holds the whole text; no other control or text may lie on them.
  const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
  const seen = new Set();
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!n.textContent.trim() || !el || seen.has(el) || !shown(el)) continue;
    // The status region is drawn nowhere on purpose: it is for screen readers only.
    if (el.closest("[aria-hidden=true], .qv-stable-off, .qv-live-region, option, script, style")) continue;
    seen.add(el);
    const range = document.createRange();
    range.selectNodeContents(n);
    const lines = [...range.getClientRects()].filter((r) => r.width > 0.5 && r.height > 0.5);
    if (lines.length === 0) continue;
    const list = clippers(el, true);  // the text's own box clips it too
    const cuts = lines.map((r) => cutter(r, list)).filter((c) => c && !c.scrolls);
    if (cuts.length > 0) {
      const box = cuts[0].el;
      const cs = box ? getComputedStyle(box) : null;
      const clamps = cs !== null && cs.getPropertyValue("-webkit-line-clamp") !== "none";
      const ellipsis = clamps || (cs !== null && cs.textOverflow === "ellipsis" && !/flex|grid/.test(cs.display));
      const full = el.textContent.replace(/\s+/g, " ").trim();
      const titled = box?.closest("[title]");
      const titleHolds = titled && (clamps || titled.getAttribute("title").replace(/\s+/g, " ").includes(full));
      const fontSize = parseFloat(getComputedStyle(el).fontSize);
      if (!box) problems.push(`text runs out of the window: ${describe(el)}`);
      else if (!ellipsis) problems.push(`text cut without an ellipsis: ${describe(el)}`);
      else if (!titleHolds) problems.push(`text cut without a title holding it: ${describe(el)}`);
      else if (box.clientWidth < 2 * fontSize) problems.push(`text squeezed to ${box.clientWidth}px: ${describe(el)}`);
    }
    for (const r of lines) {
      const part = seenPart(r, list);
      if (part.right - part.left < 2 || part.bottom - part.top < 2) continue;
      const hit = coveredBy(el, part);
      if (hit) {
        problems.push(`text covered: ${describe(el)} under ${describe(hit)}`);
        break;
      }
    }
  }

  // Controls: inside the window (and inside whatever clips them without scrolling), at least
  // partly seen, and not lying on each other.
  const controls = [...scope.querySelectorAll(CONTROL)].filter((c) => shown(c) && !c.closest("[aria-hidden=true]"));
  const boxes = [];
  for (const c of controls) {
    const r = c.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) continue;
    const list = clippers(c, false);
    const cut = cutter(r, list);
    if (cut && !cut.scrolls) problems.push(cut.el ? `control cut by ${describe(cut.el)}: ${describe(c)}` : `control runs out of the window: ${describe(c)}`);
    const part = seenPart(r, list);
    if (part.right - part.left >= 1 && part.bottom - part.top >= 1) boxes.push({ c, r: part });
  }
  // Control borders: where a control's edge is drawn by its border alone, the border reads at
  // 3:1 against what lies around it (WCAG 2.1, 1.4.11); disabled controls are exempt.
  const rgba = (text) => {
    const m = /^rgba?\(([\d.]+),? ([\d.]+),? ([\d.]+)(?:,? \/? ?([\d.]+))?\)$/.exec(text) ?? /^color\(srgb ([\d.]+) ([\d.]+) ([\d.]+)(?: \/ ([\d.]+))?\)$/.exec(text);
    if (!m) return null;
    const scale = text.startsWith("color(") ? 255 : 1;
    return { r: +m[1] * scale, g: +m[2] * scale, b: +m[3] * scale, a: m[4] === undefined ? 1 : +m[4] };
  };
  const over = (top, under) => ({ r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a), b: top.b * top.a + under.b * (1 - top.a), a: 1 });
  const behind = (el) => {
    const layers = [];
    for (let a = el; a; a = a.parentElement) {
      const cs = getComputedStyle(a);
      if (cs.backgroundImage !== "none") return null;
      const c = rgba(cs.backgroundColor);
      if (c && c.a > 0) layers.push(c);
      if (c && c.a === 1) break;
    }
    return layers.reduceRight((under, top) => over(top, under), { r: 255, g: 255, b: 255, a: 1 });
  };
  const luminance = ({ r, g, b }) => {
    const lin = (v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const contrast = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  for (const { c } of boxes) {
    if (c.disabled || c.matches("[role=menuitem], [role=option]") || allowed.some((a) => c.matches(a))) continue;
    const cs = getComputedStyle(c);
    const border = rgba(cs.borderTopColor);
    if (parseFloat(cs.borderTopWidth) < 1 || cs.borderTopStyle === "none" || !border || border.a === 0) continue;
    const around = c.parentElement && behind(c.parentElement);
    const own = behind(c);
    if (!around || !own) continue;
    const edge = over(border, around);
    if (contrast(edge, around) < 3 && contrast(own, around) < 3)
      problems.push(`control border reads at ${contrast(edge, around).toFixed(2)}:1: ${describe(c)}`);
  }

  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i];
      const b = boxes[j];
      // A menu or dialog floats above the screen on purpose.
      if (related(a.c, b.c) || Boolean(inLayer(a.c)) !== Boolean(inLayer(b.c))) continue;
      const o = { left: Math.max(a.r.left, b.r.left), top: Math.max(a.r.top, b.r.top), right: Math.min(a.r.right, b.r.right), bottom: Math.min(a.r.bottom, b.r.bottom) };
      if (o.right - o.left < 1.5 || o.bottom - o.top < 1.5) continue;
      const hit = solidAt((o.left + o.right) / 2, (o.top + o.bottom) / 2);
      const top = hit && (related(hit, a.c) ? a.c : related(hit, b.c) ? b.c : null);
      if (top) problems.push(`control covers another: ${describe(top)} over ${describe(top === a.c ? b.c : a.c)}`);
    }
  }
  return [...new Set(problems)];
}

async function settle(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

async function axeViolations(page) {
  const loaded = await page.evaluate(() => typeof window.axe === "object");
  if (!loaded) await page.evaluate(AXE_SOURCE);
  return page.evaluate(
    async ({ tags, allowed }) => {
      const result = await window.axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] });
      const lines = [];
      for (const v of result.violations) {
        for (const node of v.nodes) {
          const el = document.querySelector(node.target.join(" "));
          if (v.id === "color-contrast" && el && allowed.some((s) => el.matches(s))) continue;
          const why = node.failureSummary?.split("\n").slice(1).join(" ").trim() ?? "";
          lines.push(`axe ${v.id}: ${node.target.join(" ")} (${why.slice(0, 160)})`);
        }
      }
      return lines;
    },
    { tags: TAGS, allowed: PALETTE_CONTRAST },
  );
}

// Checks the screen now open at both sizes and in both appearances; returns the problems.
export async function screenProblems(page, { sizes = SIZES, appearances = APPEARANCES } = {}) {
  const viewport = page.viewportSize();
  const dark = await page.evaluate(() => document.documentElement.classList.contains("dark"));
  const problems = [];
  try {
    for (const size of sizes) {
      await page.setViewportSize({ width: size.width, height: size.height });
      for (const appearance of appearances) {
        await page.evaluate((d) => {
          document.documentElement.classList.toggle("dark", d);
          document.documentElement.style.colorScheme = d ? "dark" : "light";
        }, appearance === "dark");
        await settle(page);
        const found = [...(await page.evaluate(geometryProblems, PALETTE_CONTRAST)), ...(await axeViolations(page))];
        for (const p of found) problems.push(`${size.name} ${size.width}×${size.height}, ${appearance}: ${p}`);
      }
    }
  } finally {
    await page.evaluate((d) => {
      document.documentElement.classList.toggle("dark", d);
      document.documentElement.style.colorScheme = d ? "dark" : "light";
    }, dark);
    if (viewport) await page.setViewportSize(viewport);
    await settle(page);
  }
  return problems;
}

// One per test: `check(name)` at each screen the test passes, `assertClean()` at its end.
export function screenChecks(page) {
  const found = [];
  return {
    async check(name, options) {
      for (const p of await screenProblems(page, options)) found.push(`${name}: ${p}`);
    },
    assertClean() {
      assert.deepEqual(found, [], `screens with problems:\n${found.join("\n")}`);
    },
  };
}
