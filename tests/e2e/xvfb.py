"""An Xvfb display for the window tests, the environment the application runs in there, the
window probe and its screenshots, waiting on a condition, and the tests' list of checks."""
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zlib


def start_xvfb():
    read, write = os.pipe()
    # -noreset: by default the server resets when its last client leaves, and a launch in that
    # moment (a restart between two runs of the application) cannot open the display.
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    display = b""
    while not display.endswith(b"\n"):
        part = os.read(read, 16)
        if not part:
            sys.exit("Xvfb did not start")
        display += part
    os.close(read)
    return xvfb, ":" + display.decode().strip()


def app_env(home, display):
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "XDG_CONFIG_HOME": f"{home}/.config",
        "XDG_DATA_HOME": f"{home}/.local/share",
        "XDG_CACHE_HOME": f"{home}/.cache",
        "XDG_RUNTIME_DIR": home,
        "DISPLAY": display,
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
        # Tests only: bubblewrap cannot make its sandbox inside this container.
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
        # Xvfb has no GL: the splash page's animated layers would stay blank when composited.
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        # The sanitizer build: GTK and WebKit keep allocations for the life of the process, which
        # the leak checker would report at exit; the C++ tests check our own code for leaks.
        "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    }


class Checks:
    """check(cond, what) prints one line per check and keeps the failed ones."""

    def __init__(self):
        self.failures = []

    def __call__(self, cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            self.failures.append(what)


class Probe:
    """probe(*args) runs the window probe with the application's environment; windows() gives
    the application's windows by role."""

    def __init__(self, path, env):
        self.path, self.env = path, env

    def __call__(self, *args):
        return subprocess.run([self.path, *map(str, args)], env=self.env, capture_output=True, text=True)

    def windows(self):
        return {w["role"]: w for w in map(json.loads, self("list").stdout.splitlines())}


def wait_for(cond, timeout):
    """cond()'s first true value within `timeout` seconds, or None."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.1)
    return None


def welcome_covers_header(probe):
    """Whether the welcome screen covers the header bar: a light pixel where the dark header is."""
    rgb = int(probe("pixel", "main", 60, 25 + 45).stdout.strip() or "0", 16)
    return min((rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255) > 0xe0


def finish_welcome(probe, check):
    """A first start with nothing backed up opens on the welcome screen; Escape finishes it."""
    main = probe.windows()["main"]
    check(wait_for(lambda: welcome_covers_header(probe), 10) is not None, "the first start shows the welcome screen")
    probe("click", "main", 30, main["height"] - 30)
    probe("key", "main", "Escape")
    check(wait_for(lambda: not welcome_covers_header(probe), 5) is not None, "Escape closes the welcome screen")


def wait_still(shot, name, timeout):
    """Waits until two screenshots in a row are alike: the page has laid out and stopped moving
    (at most `timeout` seconds, for a page that animates)."""
    last = [None]
    def still():
        rows = shot(name)[2]
        same, last[0] = rows == last[0], rows
        return same
    wait_for(still, timeout)


def read_png(path):
    """The probe's PNGs: 8-bit RGB, one zlib stream, filter 0 on every row."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        n = int.from_bytes(data[pos:pos + 4], "big")
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            width, height = int.from_bytes(body[:4], "big"), int.from_bytes(body[4:8], "big")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = width * 3 + 1
    return width, height, [raw[y * stride + 1:(y + 1) * stride] for y in range(height)]


def pixel(img, x, y):
    """The RGB of one pixel of a read_png image."""
    return tuple(img[2][y][3 * x:3 * x + 3])


def finish(app, probe, xvfb, home, check, name):
    """Closes the application (killed after 15 s), the display and the home folder, reports the
    checks and exits: status 1 when one failed."""
    close_app(probe, app)
    xvfb.terminate()
    xvfb.wait()
    shutil.rmtree(home, ignore_errors=True)
    print(f"{name} passed" if not check.failures else f"{name}: {len(check.failures)} checks failed")
    sys.exit(1 if check.failures else 0)


def backup_home(prefix, fixture, udid="WINDOWDEV"):
    """A fresh HOME whose one archive location holds the generated backup `udid`; the
    generator's account of it is in HOME/expect.json."""
    home = tempfile.mkdtemp(prefix=prefix)
    root = f"{home}/Backups"
    os.makedirs(f"{home}/.config/com.quillvault.app")
    with open(f"{home}/.config/com.quillvault.app/settings.json", "w") as f:
        json.dump({"locations": [root], "default_location": root}, f)
    subprocess.run([fixture, "--scenario", "modern", "--udid", udid, "--out", f"{root}/{udid}",
                    "--expect", f"{home}/expect.json"], check=True, env=dict(os.environ), stdout=subprocess.DEVNULL)
    return home


def open_backup(app_path, env, probe, check, shot, prefix):
    """Starts the application, sizes window "main" 1280 × 860 and opens the one backup from the
    sidebar's "Latest sync" row. Returns the process and the window's width and height."""
    app = subprocess.Popen([app_path], env=env)
    windows = probe.windows
    main = wait_for(lambda: windows().get("main", {}).get("mapped") and windows()["main"], 40)
    check(bool(main), "main is shown")
    probe("moveresize", "main", 0, 0, 1280, 860)
    wait_for(lambda: (windows()["main"]["width"], windows()["main"]["height"]) == (1280, 860), 10)
    wait_still(shot, f"{prefix}-01-host", 5)
    w, h, _ = shot(f"{prefix}-01-host")
    probe("click", "main", 53, 148)
    two_columns = lambda img: pixel(img, 460, h - 40) != pixel(img, w - 40, h - 40)  # noqa: E731
    check(wait_for(lambda: two_columns(shot(f"{prefix}-02-list")), 10) is not None, "the backup opens from the sidebar")
    return app, w, h


def close_app(probe, app):
    """Closes window "main" and waits for the application, killing it after 15 s."""
    if not app:
        return
    probe("close", "main")
    try:
        app.wait(timeout=15)
    except subprocess.TimeoutExpired:
        app.kill()


class Driver:
    """qv-window-driver, the application whose page a test drives: run(body) runs an async
    function body in window "main" and answers its result (an exception's text is raised);
    until(body, timeout) runs it again every 0.1 s until it answers a true value (or None when
    the time is up); close() ends stdin, which closes the window and the application."""

    def __init__(self, path, env):
        self.proc = subprocess.Popen([path], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put({"error": "the driver ended"})

    def run(self, body, timeout=30):
        self.proc.stdin.write(json.dumps({"js": body}) + "\n")
        self.proc.stdin.flush()
        try:
            answer = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise RuntimeError(f"no answer within {timeout} s to {body!r}")
        if "error" in answer:
            raise RuntimeError(answer["error"])
        return answer["value"]

    def until(self, body, timeout):
        return wait_for(lambda: self.run(body), timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
