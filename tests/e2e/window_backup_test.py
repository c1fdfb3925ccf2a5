#!/usr/bin/env python3
"""The real application under Xvfb backs up a device through the fake backup engine: the
sidebar's "Back up", the pre-backup dialog, the progress panel while the engine waits on the
test, and the new archive opened with its notice. Screenshots go to --out."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb import Checks, Probe, app_env, finish, finish_welcome, pixel, read_png, start_xvfb, wait_for  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--app", required=True)
ap.add_argument("--probe", required=True)
ap.add_argument("--fixture", required=True)
ap.add_argument("--engine", required=True)
ap.add_argument("--out", required=True)
opts = ap.parse_args()
os.makedirs(opts.out, exist_ok=True)

check = Checks()
UDID = "00008110-00000000A11CE0FF"

home = tempfile.mkdtemp(prefix="qv-window-backup-")
root = f"{home}/Backups"
os.makedirs(root)
os.makedirs(f"{home}/.config/com.quillvault.app")
with open(f"{home}/.config/com.quillvault.app/settings.json", "w") as f:
    json.dump({"locations": [root], "default_location": root}, f)
template = f"{home}/template"
subprocess.run([opts.fixture, "--scenario", "modern", "--udid", UDID, "--out", template], check=True)
gate = f"{home}/gate"
usage = lambda key, n: {"args": ["lockdown", "get", "--udid", "*", "--domain", "com.apple.disk_usage", "--key", key],  # noqa: E731
                        "replies": [{"stdout": f"{n}\n"}]}
scenario = f"{home}/scenario.json"
with open(scenario, "w") as f:
    json.dump({"rules": [
        {"args": ["usbmux", "list"],
         "replies": [{"devices": [{"UniqueDeviceID": UDID, "ConnectionType": "USB", "DeviceName": "Window Phone"}]}]},
        {"args": ["lockdown", "pair", "--udid", "*"], "replies": [{}]},
        {"args": ["lockdown", "get", "--udid", "*", "--domain", "com.apple.mobile.backup", "--key", "WillEncrypt"],
         "replies": [{"json": False}]},
        {"args": ["lockdown", "get", "--udid", "*", "--domain", "com.apple.mobile.wireless_lockdown", "--key",
                  "EnableWifiConnections"], "replies": [{"json": False}]},
        usage("TotalDataCapacity", 2_000_000_000), usage("TotalDataAvailable", 1_000_000_000),
        {"args": ["backup2", "backup", "*"],
         "replies": [{"steps": [{"progress": [20, 40]}, {"wait_file": gate}, {"progress": [100]}, {"stderr": "\n"}],
                      "backup": {"from": template}}]},
    ]}, f)

xvfb, display = start_xvfb()
env = app_env(home, display) | {"QUILLVAULT_PMD3": opts.engine, "QV_FAKE_PMD3_SCENARIO": scenario}
probe = Probe(opts.probe, env)
windows = probe.windows


def shot(name):
    path = f"{opts.out}/{name}.png"
    probe("shot", "main", path)
    return read_png(path)


def blue_run(img, x0, x1, y0, y1, min_len):
    """The middle of the first horizontal run of call-to-action blue (its gradient, or the
    accent fill) at least `min_len` pixels long inside the box, or None."""
    blue = lambda p: p[2] > 200 and p[0] < 140 and 90 < p[1] < 200  # noqa: E731
    for y in range(y0, y1):
        run = 0
        for x in range(x0, x1):
            run = run + 1 if blue(pixel(img, x, y)) else 0
            if run >= min_len:
                end = x
                while end + 1 < x1 and blue(pixel(img, end + 1, y)):
                    end += 1
                return (end - run // 2 - (end - x) // 2, y + 3)
    return None


app = None
try:
    app = subprocess.Popen([opts.app], env=env)
    main = wait_for(lambda: windows().get("main", {}).get("mapped") and windows()["main"], 40)
    check(bool(main), "main is shown")
    probe("moveresize", "main", 0, 0, 1280, 860)
    wait_for(lambda: (windows()["main"]["width"], windows()["main"]["height"]) == (1280, 860), 10)
    finish_welcome(probe, check)
    # The device's "Back up" in the sidebar, once the paired device is listed.
    button = wait_for(lambda: blue_run(shot("backup-01-host"), 0, 320, 40, 200, 30), 20)
    check(button is not None, "the sidebar offers Back up")
    if button:
        probe("click", "main", *button)
        # The pre-backup dialog's "Back Up & Archive", enabled once the encryption is known.
        # Found twice at one place: the encryption check answers at once and the look settles.
        seen = [None]
        def settled_start():
            run = blue_run(shot("backup-02-dialog"), 360, 920, 200, 700, 60)
            found, seen[0] = (run if run is not None and run == seen[0] else None), run
            return found
        start = wait_for(settled_start, 15)
        check(start is not None, "the pre-backup dialog offers Back Up & Archive")
        if start:
            probe("click", "main", *start)
            # The progress panel's filled bar: a solid run of the accent colour across the main
            # view's top (the striped bar's runs are shorter than 20 pixels).
            accent = lambda img, x, y: pixel(img, x, y) == (0x2E, 0x7F, 0xF7)  # noqa: E731
            fill = lambda img: any(all(accent(img, x, y) for x in range(340, 400)) for y in range(40, 160))  # noqa: E731
            check(wait_for(lambda: fill(shot("backup-03-progress")), 20) is not None, "the progress panel fills its bar")
            open(gate, "w").close()
            # The notice banner (green) and the new archive's row selected in the sidebar.
            green = lambda img: any(pixel(img, 900, y) == (0xDC, 0xFC, 0xE7) for y in range(40, 200))  # noqa: E731
            selected = lambda img: any(pixel(img, 30, y) == (0x4E, 0x93, 0xFF) for y in range(40, 400))  # noqa: E731
            done = wait_for(lambda: (lambda img: green(img) and selected(img))(shot("backup-04-done")), 30)
            check(done is not None, "the new archive is saved, announced and opened")
finally:
    finish(app, probe, xvfb, home, check, "window backup test")
