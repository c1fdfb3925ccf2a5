#!/usr/bin/env python3
"""The install as a Linux desktop user gets it: `cmake --install` of this build tree into a fresh
prefix (with a space in its path, as a user's folder may have), the tree it leaves (files and
modes), the desktop entry and metainfo through the freedesktop validators, the icons' sizes, and
the installed program started from its desktop entry by GLib's launcher (`gio launch`) under
Xvfb with a fresh home: its window, tied to the entry by WM_CLASS, and a second launch from the
entry that brings the first instance's window back instead of starting another."""
import argparse
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb import Checks, Probe, app_env, start_xvfb, wait_for  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--build", required=True)
ap.add_argument("--probe", required=True)
ap.add_argument("--out", required=True)
opts = ap.parse_args()
os.makedirs(opts.out, exist_ok=True)
check = Checks()

APP_ID = "com.quillvault.app"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
EXPECTED = {
    "bin/quillvault": 0o755,
    f"share/applications/{APP_ID}.desktop": 0o644,
    f"share/metainfo/{APP_ID}.metainfo.xml": 0o644,
    f"share/icons/hicolor/scalable/apps/{APP_ID}.svg": 0o644,
    "share/doc/quillvault/copyright": 0o644,
    "share/doc/quillvault/changelog.gz": 0o644,
    "share/man/man1/quillvault.1.gz": 0o644,
    **{f"share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png": 0o644 for n in ICON_SIZES},
}


def run(*argv, **kw):
    return subprocess.run(list(argv), capture_output=True, text=True, **kw)


def tree(prefix):
    """{relative path: mode} of every file, and the modes of the folders."""
    files, folders = {}, {}
    for dirpath, dirnames, filenames in os.walk(prefix):
        for d in dirnames:
            folders[os.path.relpath(os.path.join(dirpath, d), prefix)] = stat.S_IMODE(
                os.lstat(os.path.join(dirpath, d)).st_mode)
        for f in filenames:
            st = os.lstat(os.path.join(dirpath, f))
            kind = "" if stat.S_ISREG(st.st_mode) else " (not a regular file)"
            files[os.path.relpath(os.path.join(dirpath, f), prefix) + kind] = stat.S_IMODE(st.st_mode)
    return files, folders


def png_size(path):
    """Width, height and colour type from a PNG's header."""
    with open(path, "rb") as f:
        head = f.read(26)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    width, height, _, colour = struct.unpack(">IIBB", head[16:26])
    return width, height, colour


def desktop_entry(path):
    """The [Desktop Entry] group's keys."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                keys[k] = v
    return keys


def launch(entry, env, log):
    """`gio launch ENTRY`, its output and the program's going to `log` (the program keeps them
    open, so they are not piped here)."""
    return subprocess.run(["gio", "launch", entry], env=env, stdout=log, stderr=log, timeout=30).returncode


def instances(exe):
    """Processes running the installed executable."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == exe:
                found.append(int(pid))
        except OSError:
            pass
    return found


root = tempfile.mkdtemp(prefix="qv-install-")
prefix = os.path.join(root, "My Apps", "usr")
home = tempfile.mkdtemp(prefix="qv-install-home-")
xvfb = None
try:
    env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    r = run("cmake", "--install", opts.build, "--prefix", prefix, env=env)
    check(r.returncode == 0, f"cmake --install into a fresh prefix ({r.stderr.strip()[-400:]})")

    files, folders = tree(prefix)
    check(files == EXPECTED, "the installed tree is the executable, its entry, metainfo, icons and docs"
          + "".join(f"\n     unexpected {k} {v:o}" for k, v in files.items() if EXPECTED.get(k) != v)
          + "".join(f"\n     missing {k}" for k in EXPECTED if k not in files))
    loose = {k: f"{v:o}" for k, v in folders.items() if v & 0o022 or not v & 0o055 == 0o055}
    check(not loose, f"folders are readable by all and writable by their owner only ({loose})")
    for n in ICON_SIZES:
        size = png_size(f"{prefix}/share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png")
        check(size == (n, n, 6), f"the {n}x{n} icon is an {n} × {n} RGBA PNG ({size})")

    entry = f"{prefix}/share/applications/{APP_ID}.desktop"
    metainfo = f"{prefix}/share/metainfo/{APP_ID}.metainfo.xml"
    r = run("desktop-file-validate", entry)
    check(r.returncode == 0 and not (r.stdout + r.stderr).strip(),
          f"desktop-file-validate finds nothing ({r.returncode}: {(r.stdout + r.stderr).strip()})")
    for argv in (["appstreamcli", "validate", "--no-net", "--pedantic", metainfo],
                 ["appstreamcli", "validate-tree", "--no-net", "--pedantic", os.path.dirname(prefix)]):
        r = run(*argv)
        out = (r.stdout + r.stderr).strip()
        issues = [line for line in out.splitlines() if line[:2] in ("E:", "W:", "I:", "P:")]
        check(r.returncode == 0 and not issues, f"{argv[1]} finds nothing ({r.returncode}: {out})")
    keys = desktop_entry(entry)
    check(keys.get("Icon") == APP_ID and keys.get("StartupWMClass") == APP_ID,
          f"the entry names the icon and window class {APP_ID} ({keys.get('Icon')}, {keys.get('StartupWMClass')})")

    # The installed program, launched from its entry as a desktop's menu launches it.
    xvfb, display = start_xvfb()
    app_environment = app_env(home, display)
    probe = Probe(opts.probe, app_environment)
    windows = probe.windows
    exe = f"{prefix}/bin/quillvault"
    log = open(f"{opts.out}/installed-app.log", "w")
    code = launch(entry, app_environment, log)
    check(code == 0, f"gio launch starts the entry (status {code}, see installed-app.log)")
    main = wait_for(lambda: windows().get("main", {}).get("mapped") and windows()["main"], 60)
    check(bool(main), "the installed program shows its main window")
    if main:
        pid = probe("pid", "main").stdout.strip()
        started = os.readlink(f"/proc/{pid}/exe") if pid.isdigit() and os.path.exists(f"/proc/{pid}") else None
        check(started == exe, f"the entry's Exec started the installed executable ({started})")
        wm_class = probe("class", "main").stdout.split()
        check(wm_class == [APP_ID, APP_ID], f"the window's WM_CLASS is {APP_ID} twice ({wm_class})")
        check(probe("icon", "main").stdout.split() == ["32", "128", "256"], "the window carries its icon")
        wait_for(lambda: int(probe("colours", "main").stdout.strip() or "0") >= 16, 15)
        probe("shot", "main", f"{opts.out}/installed-main.png")

        # Hidden (as a minimise does), then launched again from the entry: the first instance's
        # window comes back and the second process ends.
        probe("unmap", "main")
        wait_for(lambda: not windows().get("main", {}).get("mapped"), 5)
        launch(entry, app_environment, log)
        check(wait_for(lambda: windows().get("main", {}).get("mapped"), 30) is not None,
              "a second launch from the entry brings the window back")
        check(wait_for(lambda: instances(exe) == [int(pid)], 30) is not None,
              f"and leaves one instance running ({instances(exe)})")
        main_windows = [line for line in probe("list").stdout.splitlines() if '"role":"main"' in line.replace(" ", "")]
        check(len(main_windows) == 1, f"one main window ({len(main_windows)})")
        probe("close", "main")
        check(wait_for(lambda: not instances(exe), 20) is not None, "closing the window ends the program")
finally:
    for pid in instances(os.path.join(prefix, "bin", "quillvault")):
        os.kill(pid, 9)
    if xvfb:
        xvfb.terminate()
        xvfb.wait()
    shutil.rmtree(root, ignore_errors=True)
    shutil.rmtree(home, ignore_errors=True)
print("install test passed" if not check.failures else f"install test: {len(check.failures)} checks failed")
sys.exit(1 if check.failures else 0)
