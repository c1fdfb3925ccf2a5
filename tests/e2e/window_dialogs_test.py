#!/usr/bin/env python3
"""The shell's confirm dialogs in the real window under Xvfb, opened from the page as a user
would: a warning shows the warning's icon, a deletion's "Delete" is drawn destructive (red) and
a warning that deletes nothing is not; the dialogs and the menu bar turn dark with the page's
dark appearance and light again with the light one. Escape answers No and deletes nothing.
Screenshots go to --out."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb import Checks, Driver, Probe, app_env, read_png, start_xvfb, wait_for  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--app", required=True)
ap.add_argument("--probe", required=True)
ap.add_argument("--fixture", required=True)
ap.add_argument("--out", required=True)
opts = ap.parse_args()
os.makedirs(opts.out, exist_ok=True)

check = Checks()
UDID = "DIALOGDEV"
STAMP = "2023-01-05_100000"
ARCHIVE = f"{UDID}@{STAMP}"

# One location with a backup and one archive snapshot of it, as a backup run leaves them.
home = tempfile.mkdtemp(prefix="qv-window-dialogs-")
root = f"{home}/Backups"
os.makedirs(f"{home}/.config/com.quillvault.app")
with open(f"{home}/.config/com.quillvault.app/settings.json", "w") as f:
    json.dump({"locations": [root], "default_location": root}, f)
subprocess.run([opts.fixture, "--scenario", "modern", "--udid", UDID, "--out", f"{root}/{UDID}",
                "--expect", f"{home}/expect.json"], check=True, env=dict(os.environ), stdout=subprocess.DEVNULL)
with open(f"{home}/expect.json") as f:
    stats = json.load(f)["stats"]
snapshot = f"{root}/archives/{UDID}/{STAMP}"
shutil.copytree(f"{root}/{UDID}", snapshot)
with open(f"{snapshot}/archive.json", "w") as f:
    json.dump({"id": ARCHIVE, "udid": UDID, "timestamp": STAMP, "created_ms": 1672912800000,
               "message_count": stats["message_count"], "file_count": 3, "total_bytes": 4096,
               "encrypted": False, "location": root, "connected": True}, f)

xvfb, display = start_xvfb()
env = app_env(home, display)
probe = Probe(opts.probe, env)


def rgb(role, x, y):
    v = int(probe("pixel", role, x, y).stdout.strip() or "0", 16)
    return (v >> 16) & 255, (v >> 8) & 255, v & 255


def dark(p):
    return max(p) < 0x50


def light(p):
    return min(p) > 0xd0


def dialog_look(title, name):
    """The shown dialog's screenshot read back: its commonest colour (the background), the
    warning-orange pixels of its left part (the icon) and the red pixels of the left and right
    halves of its bottom rows (the buttons)."""
    path = f"{opts.out}/{name}.png"
    if probe("shot", f"title:{title}", path).returncode != 0:
        return None
    w, h, rows = read_png(path)
    px = lambda x, y: tuple(rows[y][3 * x:3 * x + 3])  # noqa: E731
    counts = {}
    for y in range(0, h, 2):
        for x in range(0, w, 2):
            counts[px(x, y)] = counts.get(px(x, y), 0) + 1
    # Mapped but not yet painted, the dialog's pixels are one flat colour or, on a server
    # without compositing, the page beneath it: the caller looks again until it is drawn.
    if len(counts) < 8:
        return None
    orange = lambda p: p[0] > 200 and 90 < p[1] < 200 and p[2] < 90  # noqa: E731
    red = lambda p: p[0] > 150 and p[1] < 70 and p[2] < 70  # noqa: E731
    bottom = range(h - 36, h - 4)
    return {
        "background": max(counts, key=counts.get),
        "icon": sum(orange(px(x, y)) for y in range(h // 2) for x in range(min(w, 110))),
        "red_left": sum(red(px(x, y)) for y in bottom for x in range(w // 2)),
        "red_right": sum(red(px(x, y)) for y in bottom for x in range(w // 2, w)),
    }


def click(selector, text=""):
    """Clicks the first enabled element matching the selector whose text holds `text`."""
    return driver.until(
        f"const el = [...document.querySelectorAll({json.dumps(selector)})].find((e) => "
        f"e.textContent.includes({json.dumps(text)}) && !e.disabled); if (!el) return null; el.click(); return true;", 20)


def confirm(title, name, open_it, drawn):
    """Opens a confirm dialog from the page, reads its look once drawn(look) holds (or the last
    look seen when it never does, for the checks to report) and answers it with Escape; the
    page's promise resolves to false."""
    open_it()
    last = {}

    def drawn_look():
        look = dialog_look(title, name)
        last.update(look or {})
        return look if look and drawn(look) else None

    look = wait_for(drawn_look, 15) or last or None
    check(look is not None, f"{name}: the dialog \"{title}\" is shown")
    probe("key", f"title:{title}", "Escape")
    gone = wait_for(lambda: probe("pixel", f"title:{title}", 1, 1).returncode != 0, 10)
    check(gone is not None, f"{name}: Escape closes it")
    return look or {}


driver = None
try:
    driver = Driver(opts.app, env)
    check(wait_for(lambda: probe.windows().get("main", {}).get("mapped"), 40) is not None, "main is shown")
    delete_archive = lambda: click(f"[data-archive-id=\"{ARCHIVE}\"] button[aria-label=\"Delete\"]")  # noqa: E731

    def forget_location():
        click("button", "Locations…")
        click("[role=dialog] button", "Forget")

    def close_locations():
        driver.until("const d = document.querySelector('[role=dialog]'); if (!d) return true; "
                     "const b = [...d.querySelectorAll('button')].find((b) => b.textContent === 'Done' || "
                     "b.textContent === 'Close'); if (b) b.click(); else document.dispatchEvent("
                     "new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return null;", 10)

    for theme in ("light", "dark", "light"):
        driver.until(f"const b = document.querySelector('.qv-nav-right button[title*=\"{theme} \" i]'); "
                     f"if (b) b.click(); return document.documentElement.classList.contains('dark') === "
                     f"{json.dumps(theme == 'dark')};", 10)
        tone = dark if theme == "dark" else light
        check(wait_for(lambda: tone(rgb("main", 2, 2)), 5) is not None,
              f"{theme}: the menu bar is {theme} ({rgb('main', 2, 2)})")
        look = confirm("Delete Archive", f"confirm-delete-{theme}", delete_archive,
                       lambda d: tone(d["background"]) and d["icon"] > 150 and d["red_right"] > 1000)
        check(tone(look.get("background", (128, 128, 128))), f"{theme}: the confirm is {theme} ({look})")
        check(look.get("icon", 0) > 150, f"{theme}: the warning confirm shows the warning icon ({look})")
        check(look.get("red_right", 0) > 1000 and look.get("red_left", 1) == 0,
              f"{theme}: its Delete button is destructive red, Cancel is not ({look})")
        check(os.path.isdir(snapshot), f"{theme}: Escape deleted nothing")
        if theme == "dark":
            look = confirm("Forget location", "confirm-forget-dark", forget_location,
                           lambda d: dark(d["background"]) and d["icon"] > 150)
            check(dark(look.get("background", (128, 128, 128))) and look.get("icon", 0) > 150,
                  f"a warning that deletes nothing: dark, with the icon ({look})")
            check(look.get("red_left", 1) == 0 and look.get("red_right", 1) == 0,
                  f"a warning that deletes nothing has no red button ({look})")
            close_locations()
    check(driver.run(f"return !!document.querySelector('[data-archive-id=\"{ARCHIVE}\"]');") is True,
          "the archive is still listed")
    probe("shot", "main", f"{opts.out}/dialogs-main.png")
finally:
    if driver:
        driver.close()
    xvfb.terminate()
    xvfb.wait()
    shutil.rmtree(home, ignore_errors=True)

print("window dialogs test passed" if not check.failures else f"window dialogs test: {len(check.failures)} checks failed")
sys.exit(1 if check.failures else 0)
