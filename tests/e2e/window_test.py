#!/usr/bin/env python3
"""The real application under Xvfb: start-up flags, the splash hand-over, window-state memory
and local storage across a restart. Screenshots go to --out."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb import Checks, Probe, app_env, finish_welcome, read_png, start_xvfb, wait_for, welcome_covers_header  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--app", required=True)
ap.add_argument("--probe", required=True)
ap.add_argument("--out", required=True)
opts = ap.parse_args()
os.makedirs(opts.out, exist_ok=True)

check = Checks()


home = tempfile.mkdtemp(prefix="qv-window-")
xvfb, display = start_xvfb()
env = app_env(home, display)
tmp_root = f"{home}/.cache/com.quillvault.app/tmp"
state_file = f"{home}/.config/com.quillvault.app/window-state.json"

probe = Probe(opts.probe, env)
windows = probe.windows


def painted(role):
    # A window nothing has drawn into yet is one flat colour; a drawn page has text and images.
    return int(probe("colours", role).stdout.strip() or "0") >= 16


def splash_logo():
    """The splash's screenshot, read back: the white tile (the page's pure white, which its
    gradient never reaches) and how much of the middle 82 % of the tile, where the logo sits,
    is not white. None before the page has drawn its tile."""
    path = f"{opts.out}/splash.png"
    if probe("shot", "splashscreen", path).returncode != 0:
        return None
    w, h, rows = read_png(path)
    white = [(x, y) for y in range(h) for x in range(w) if rows[y][3 * x:3 * x + 3] == b"\xff\xff\xff"]
    if not white:
        return None
    x0, x1 = min(x for x, _ in white), max(x for x, _ in white)
    y0, y1 = min(y for _, y in white), max(y for _, y in white)
    side = x1 - x0 + 1
    inset = round(side * 0.09)
    inner = [(x, y) for y in range(y0 + inset, y1 - inset + 1) for x in range(x0 + inset, x1 - inset + 1)]
    drawn = sum(rows[y][3 * x:3 * x + 3] != b"\xff\xff\xff" for x, y in inner)
    return {"tile": (side, y1 - y0 + 1), "logo": round(drawn / max(1, len(inner)), 2)}


def first_sight_of_main(timeout):
    """Watches for window "main" to be mapped, looking every 10 ms, and tells what its page
    area (below the menu bar) showed at the first look: how many colours, and whether the
    welcome screen covered the header. None when it never came."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        w = windows().get("main")
        if w and w["mapped"]:
            shown = int(probe("colours", "main", 0, 30, w["width"], w["height"] - 30).stdout.strip() or "0")
            return {"after": round(time.monotonic() - t0, 2), "colours": shown, "welcome": welcome_covers_header(probe), "window": w}
        time.sleep(0.01)
    return None


def saved_geometry(role):
    try:
        with open(state_file) as f:
            g = json.load(f).get(role, {})
    except (OSError, ValueError):
        return None
    return (g.get("x"), g.get("y"), g.get("width"), g.get("height"))


def body_pixel():
    w = windows()["main"]
    return int(probe("pixel", "main", 120, w["height"] - 120).stdout.strip() or "0", 16)


def menu_pixel():
    return int(probe("pixel", "main", 2, 2).stdout.strip() or "0", 16)


def is_dark(rgb):
    return max((rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255) < 0x40


def leftovers():
    os.makedirs(f"{tmp_root}/quillvault-decrypted/work", exist_ok=True)
    os.makedirs(f"{tmp_root}/quillvault-search", exist_ok=True)
    for p in (f"{tmp_root}/quillvault-decrypted/work/sms.db", f"{tmp_root}/quillvault-search/i.db"):
        with open(p, "w") as f:
            f.write("x")


def leftovers_present():
    return os.path.exists(f"{tmp_root}/quillvault-decrypted") or os.path.exists(f"{tmp_root}/quillvault-search")


def run_until_quit(app, label):
    probe("close", "main")
    try:
        code = app.wait(timeout=15)
    except subprocess.TimeoutExpired:
        app.kill()
        code = None
    check(code == 0, f"{label}: closing main quits with status 0 (got {code})")


try:
    # --install-driver anywhere: status 0 at once, no window, nothing deleted.
    leftovers()
    for args in (["--install-driver"], ["x", "--install-driver"], ["--pmd3-selftest", "--install-driver"]):
        r = subprocess.run([opts.app, *args], env=env, timeout=30, capture_output=True)
        check(r.returncode == 0, f"{args}: status 0")
    check(not windows(), "--install-driver opens no window")
    check(leftovers_present(), "--install-driver deletes nothing")

    # First run; an argument that only resembles the flag starts normally.
    t0 = time.monotonic()
    app = subprocess.Popen([opts.app, "--install-driver=1"], env=env)
    splash = wait_for(lambda: windows().get("splashscreen", {}).get("mapped") and windows()["splashscreen"], 20)
    splash_seen = time.monotonic()
    check(bool(splash), "the splash window is shown")
    check(not leftovers_present(), "scratch data and search indexes are gone once the splash shows")
    if splash:
        check((splash["width"], splash["height"]) == (360, 360), f"splash is 360x360 ({splash})")
    check(not windows().get("main", {}).get("mapped"), "main is hidden while the splash shows")
    if splash:
        # Once the page is drawn, its white tile holds the logo at 82 % of the tile's size.
        logo_shown = lambda look: look and look["logo"] >= 0.05 and look  # noqa: E731
        look = wait_for(lambda: painted("splashscreen") and logo_shown(splash_logo()), 10) or splash_logo()
        check(bool(look) and abs(look["tile"][0] - 148) <= 3 and abs(look["tile"][1] - 148) <= 3,
              f"the splash shows its 148 px white tile ({look})")
        check(bool(look) and look["logo"] >= 0.05, f"the splash's tile holds the logo ({look})")
    # The hand-over shows main only once its page has drawn its first screen, the welcome
    # screen here: never an empty window, not even for a moment.
    sight = first_sight_of_main(30)
    main = sight and sight["window"]
    shown_after = sight["after"] if sight else time.monotonic() - t0
    check(bool(main), "main is shown")
    check(bool(sight) and sight["colours"] >= 16 and sight["welcome"],
          f"main shows its first screen, the welcome screen, from the first look ({sight})")
    check(shown_after >= 5.0, f"main not shown before 5 s ({shown_after:.1f} s)")
    # The fallback would take 15 s: earlier means finish_splash did it.
    check(shown_after < 14.0, f"main shown by finish_splash, before the fallback ({shown_after:.1f} s)")
    check(wait_for(lambda: "splashscreen" not in windows(), 5) is not None, "the splash window is closed")
    check(wait_for(lambda: painted("main"), 10) is not None, "main's page is drawn")
    probe("shot", "main", f"{opts.out}/main.png")
    check(not is_dark(body_pixel()), "first start is light")
    # The menu bar: light, with its first title drawn in dark text, above the page's dark header.
    menu_strip = [int(probe("pixel", "main", x, 12).stdout.strip() or "0", 16) for x in range(4, 60)]
    check(not is_dark(menu_pixel()) and any(is_dark(p) for p in menu_strip), "main shows the menu bar")
    for role in ("main",):
        sizes = probe("icon", role).stdout.split()
        check(sizes == ["32", "128", "256"], f"{role} carries the icon at 32, 128 and 256 px ({sizes})")
    # A first start with nothing backed up shows the welcome screen over the whole window,
    # header bar included; Escape finishes it for good.
    finish_welcome(probe, check)
    main = windows()["main"]
    # The appearance switch: the moon button left of "Refresh" in the header bar, below the menu bar.
    probe("click", "main", main["width"] - 138, 25 + 26)
    check(wait_for(lambda: is_dark(body_pixel()), 5) is not None, "clicking dark turns the page dark")
    check(wait_for(lambda: is_dark(menu_pixel()), 5) is not None, "the menu bar turns dark with the page")
    # A second launch says so, deletes nothing, and brings the first one's window back. The
    # splash fallback (15 s after set-up, which precedes the splash) shows main too: wait it out.
    time.sleep(max(0.0, splash_seen + 15.5 - time.monotonic()))
    leftovers()
    probe("unmap", "main")
    check(wait_for(lambda: not windows().get("main", {}).get("mapped"), 5) is not None, "main can be hidden")
    r = subprocess.run([opts.app], env=env, timeout=30, capture_output=True, text=True)
    check(r.returncode == 0 and "Quillvault is already running." in r.stderr,
          f"a second launch exits with the message ({r.returncode}, {r.stderr.strip()!r})")
    check("cannot" not in r.stderr, "the second launch reached the first")
    check(leftovers_present(), "a second launch deletes nothing")
    check(wait_for(lambda: windows().get("main", {}).get("mapped"), 10) is not None,
          "a second launch brings main forward")
    probe("moveresize", "main", 40, 30, 1000, 700)
    wait_for(lambda: saved_geometry("main") == (40, 30, 1000, 700), 10)
    run_until_quit(app, "first run")
    with open(state_file) as f:
        state = json.load(f)
    check(set(state) == {"main"}, f"only main is remembered ({list(state)})")
    m = state.get("main", {})
    check((m.get("x"), m.get("y"), m.get("width"), m.get("height")) == (40, 30, 1000, 700),
          f"main's geometry is saved ({m})")
    check("visible" not in m, "visibility is not saved")
    # Even a file that claims "main" was visible does not make it start shown.
    m["visible"] = True
    with open(state_file, "w") as f:
        json.dump(state, f)

    # Second run: hidden at start, restored geometry, dark from local storage.
    t0 = time.monotonic()
    app = subprocess.Popen([opts.app], env=env)
    wait_for(lambda: windows().get("splashscreen", {}).get("mapped"), 20)
    # Hidden when the splash shows; the wait below sees it first mapped no earlier than 5 s.
    check(not windows().get("main", {}).get("mapped"), "restart: main starts hidden")
    main = wait_for(lambda: windows().get("main", {}).get("mapped") and windows()["main"], 30)
    check(bool(main), "restart: main is shown")
    check(time.monotonic() - t0 >= 5.0, "restart: main not shown before 5 s")
    if main:
        check((main["x"], main["y"], main["width"], main["height"]) == (40, 30, 1000, 700),
              f"restart: size and position restored ({main})")
        check(wait_for(lambda: painted("main"), 10) is not None, "restart: main's page is drawn")
        check(wait_for(lambda: is_dark(body_pixel()), 10) is not None,
              "restart: qv.theme survived in local storage")
        check(wait_for(lambda: is_dark(menu_pixel()), 5) is not None, "restart: the menu bar is dark too")
        probe("shot", "main", f"{opts.out}/main-restarted.png")
    run_until_quit(app, "second run")
finally:
    xvfb.terminate()
    xvfb.wait()
    shutil.rmtree(home, ignore_errors=True)

print("window test passed" if not check.failures else f"window test: {len(check.failures)} checks failed")
sys.exit(1 if check.failures else 0)
