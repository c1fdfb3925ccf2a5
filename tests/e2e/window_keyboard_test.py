#!/usr/bin/env python3
"""The message pane from the keyboard in the real window under Xvfb: WebKitGTK makes no scroll
box focusable by itself, so the pane must be in the tab order on its own. Real Tab presses from
the header's Print button reach the pane (a labelled region) before any link inside it, and
Page Up, Up, Home, Page Down and End scroll it. A screenshot goes to --out."""
import argparse
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb import Checks, Driver, Probe, app_env, backup_home, start_xvfb, wait_for  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--app", required=True)
ap.add_argument("--probe", required=True)
ap.add_argument("--fixture", required=True)
ap.add_argument("--out", required=True)
opts = ap.parse_args()
os.makedirs(opts.out, exist_ok=True)

check = Checks()
UDID = "KEYSDEV"

home = backup_home("qv-window-keys-", opts.fixture, UDID)
with open(f"{home}/expect.json") as f:
    expect = json.load(f)
# Anna's conversation: taller than the pane, with links in it.
anna = next(c for c in expect["conversations"] if c["participants"] == ["+15551234567"])["representative"]

xvfb, display = start_xvfb()
env = app_env(home, display)
probe = Probe(opts.probe, env)

PANE = "document.querySelector('.qv-messages')"


def scroll_top():
    """The pane's scroll position once it has stopped moving (smooth scrolling)."""
    last = [None]

    def still():
        now = driver.run(f"return {PANE}.scrollTop;")
        same, last[0] = now == last[0], now
        return same
    wait_for(still, 5)
    return last[0]


driver = None
try:
    driver = Driver(opts.app, env)
    check(wait_for(lambda: probe.windows().get("main", {}).get("mapped"), 40) is not None, "main is shown")
    probe("moveresize", "main", 0, 0, 1280, 860)
    wait_for(lambda: (probe.windows()["main"]["width"], probe.windows()["main"]["height"]) == (1280, 860), 10)
    # Each step is tried again until it has shown what it opens.
    driver.until("if (document.querySelector('.qv-chatlist [role=option]')) return true; "
                 f"document.querySelector('button[data-backup-id=\"{UDID}\"]')?.click(); return null;", 30)
    driver.until("if (document.querySelector('.qv-messages')) return true; "
                 f"document.querySelector('[data-chat-id=\"{anna}\"]')?.click(); return null;", 30)
    check(driver.until(f"return !!document.querySelector('.qv-messages[data-revealed=\"true\"]');", 30) is True,
          "the conversation is shown")
    probe("shot", "main", f"{opts.out}/keyboard-opened.png")
    check(driver.run(f"return [{PANE}.getAttribute('role'), {PANE}.getAttribute('aria-label')];")
          == ["region", "Messages with Anna Berg"], "the pane is a region labelled with the conversation")
    driver.run("[...document.querySelectorAll('.qv-pane-header button')].find((b) => b.textContent === 'Print').focus(); "
               "return true;")
    where = None
    for _ in range(40):
        probe("key", "main", "Tab")
        where = driver.until(f"const a = document.activeElement; return {PANE}.contains(a) ? (a === {PANE} ? 'pane' : "
                             "'inside') : (a === document.body ? 'body' : 'before');", 5)
        if where != "before":
            break
    check(where == "pane", f"Tab from Print reaches the pane itself before its links ({where})")
    bottom = driver.run(f"return {PANE}.scrollHeight - {PANE}.clientHeight;")
    check(bottom > 300, f"the conversation is taller than the pane ({bottom})")
    wait_for(lambda: abs(driver.run(f"return {PANE}.scrollTop;") - bottom) < 2, 5)
    keys = [
        ("Prior", lambda was, now: now < was - 100),
        ("Up", lambda was, now: was - 100 <= now < was),
        ("Home", lambda was, now: now == 0),
        ("Next", lambda was, now: now > was + 100),
        ("End", lambda was, now: abs(now - bottom) < 2),
    ]
    for key, moved in keys:
        was = scroll_top()
        probe("key", "main", key)
        got = wait_for(lambda: (lambda t: (t,) if t != was else None)(scroll_top()), 5)
        now = got[0] if got else scroll_top()
        check(moved(was, now), f"{key} scrolls the pane (from {was} to {now})")
        check(driver.run(f"return document.activeElement === {PANE};") is True, f"{key} keeps the focus in the pane")
    probe("shot", "main", f"{opts.out}/keyboard-pane.png")
finally:
    if driver:
        driver.close()
    xvfb.terminate()
    xvfb.wait()
    shutil.rmtree(home, ignore_errors=True)

print("window keyboard test passed" if not check.failures else f"window keyboard test: {len(check.failures)} checks failed")
sys.exit(1 if check.failures else 0)
