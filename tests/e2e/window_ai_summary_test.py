#!/usr/bin/env python3
"""The real application under Xvfb summarises a conversation from a fake summarisation service
on loopback: the AI Summary pill opens the summarize dialog, "Summarize" starts the run, and the
panel above the messages shows the text while the service holds its stream open, then the rest
once it is released. Screenshots go to --out."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb import (Checks, Probe, app_env, backup_home, close_app, open_backup, pixel, read_png,  # noqa: E402
                  start_xvfb, wait_for, wait_still)

ap = argparse.ArgumentParser()
ap.add_argument("--app", required=True)
ap.add_argument("--probe", required=True)
ap.add_argument("--fixture", required=True)
ap.add_argument("--out", required=True)
opts = ap.parse_args()
os.makedirs(opts.out, exist_ok=True)

check = Checks()
KEY = "window-service-key"
ACCENT = (0x2E, 0x7F, 0xF7)  # the classic palette's accent: the pill and the panel's bar

home = backup_home("qv-window-ai-", opts.fixture)
replies = f"{home}/replies.json"
with open(replies, "w") as f:
    json.dump([{"pieces": ["Someone asked whether ", "anyone was there.\n"], "gapMs": 50, "stall": True,
                "then": ["Nobody answered in this conversation.\n", "It ends there."]}], f)
service = subprocess.Popen(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_ai_service.mjs"),
                            KEY, replies], stdout=subprocess.PIPE, text=True)
origin = json.loads(service.stdout.readline())["origin"]

xvfb, display = start_xvfb()
env = app_env(home, display)
env.update({"QUILLVAULT_AI_ORIGIN": origin, "QUILLVAULT_AI_KEY": KEY})
probe = Probe(opts.probe, env)


def shot(name):
    path = f"{opts.out}/{name}.png"
    probe("shot", "main", path)
    return read_png(path)


def accent_run(img, box, length, down=False):
    """The first run of `length` accent pixels along a row of `box` (x0, y0, x1, y1): a point in
    its middle (the AI Summary pill); with `down`, along a column: its top (the panel's bar)."""
    x0, y0, x1, y1 = box
    outer, inner = (range(x0, x1), range(y0, y1)) if down else (range(y0, y1), range(x0, x1))
    for a in outer:
        run = 0
        for b in inner:
            x, y = (a, b) if down else (b, a)
            run = run + 1 if pixel(img, x, y) == ACCENT else 0
            if run == length:
                return (x, y - length + 1) if down else (x - length // 2, y + 3)
    return None


def dark_pixels(img, x0, y0, x1, y1):
    return sum(1 for y in range(y0, y1) for x in range(x0, x1) if sum(pixel(img, x, y)) < 300)


app = None
try:
    app, w, h = open_backup(opts.app, env, probe, check, shot, "ai")
    # The first conversation of the chat list, right of the sidebar, below the engine's banner.
    probe("click", "main", 470, 226)
    pill = wait_for(lambda: accent_run(shot("ai-03-conversation"), (620, 100, w, 400), 12), 15)
    check(pill is not None, f"the AI Summary pill shows in the details panel ({pill})")
    if pill:
        probe("click", "main", *pill)
        # The dialog: a white panel in the middle of the darkened window, its "Summarize" the
        # rightmost blue button at its foot once the estimate has come.
        def summarize_button():
            img = shot("ai-04-dialog")
            white = [y for y in range(100, h - 100) if pixel(img, w // 2, y) == (255, 255, 255)]
            if not white or pixel(img, 40, 40)[0] > 200:
                return None
            bottom = max(white)
            for x in range(w - 100, w // 2, -1):
                for y in range(bottom - 50, bottom):
                    r, g, b = pixel(img, x, y)
                    if b > 200 and r < 120 and g > 100:
                        return x - 20, y
            return None
        button = wait_for(summarize_button, 15)
        check(button is not None, f"the summarize dialog shows its Summarize button ({button})")
        if button:
            wait_still(shot, "ai-04-dialog-shown", 3)  # the dialog's fade-in
            probe("click", "main", *button)
            bar = wait_for(lambda: accent_run(shot("ai-05-streaming"), (600, 100, 680, h - 200), 30, down=True), 15)
            check(bar is not None, f"the summary panel shows above the messages ({bar})")
            if bar:
                x, y = bar
                area = (x + 6, y, min(w, x + 600), min(h, y + 90))
                streamed = wait_for(lambda: dark_pixels(shot("ai-05-streaming"), *area) > 200, 15)
                check(bool(streamed), "the streamed text is drawn in the panel while the service holds its stream")
                first = dark_pixels(shot("ai-05-streaming"), *area)
                urllib.request.urlopen(urllib.request.Request(origin + "/control/release", data=b"", method="POST"))
                grown = wait_for(lambda: dark_pixels(shot("ai-06-done"), *area) > first + 200, 15)
                check(grown is not None, "the rest of the summary is drawn once the stream goes on")
finally:
    close_app(probe, app)
    service.terminate()
    service.wait()
    xvfb.terminate()
    xvfb.wait()
    shutil.rmtree(home, ignore_errors=True)

print("window AI summary test passed" if not check.failures else f"window AI summary test: {len(check.failures)} checks failed")
sys.exit(1 if check.failures else 0)
