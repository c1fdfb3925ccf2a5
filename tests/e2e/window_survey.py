#!/usr/bin/env python3
"""On demand: screenshots of the real window under Xvfb for a look by eye. The splash, the
welcome screen, the main window with an archive and its chat list, a conversation, a
right-to-left (Arabic) conversation under its stored AI summary, the search panel for a word
and for a Hebrew one, a group's view and a confirm dialog, each at the minimum size (780 x 650)
and the default size (1300 x 860), light and dark, go to OUT as SIZE-THEME-SCREEN.png.

  python3 tests/e2e/window_survey.py --app build-asan/tests/e2e/qv-window-driver \\
      --probe build-asan/tests/e2e/qv-window-probe --fixture tests/fixtures/qv-fixture OUT"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb import Driver, Probe, app_env, start_xvfb, wait_for, wait_still, read_png  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--app", required=True)
ap.add_argument("--probe", required=True)
ap.add_argument("--fixture", required=True)
ap.add_argument("out")
opts = ap.parse_args()
os.makedirs(opts.out, exist_ok=True)

SIZES = {"min": (780, 650), "default": (1300, 860)}
UDID = "SURVEYDEV"
STAMP = "2023-01-05_100000"
ARCHIVE = f"{UDID}@{STAMP}"


def home_with_archive():
    home = tempfile.mkdtemp(prefix="qv-survey-")
    root = f"{home}/Backups"
    os.makedirs(f"{home}/.config/com.quillvault.app")
    with open(f"{home}/.config/com.quillvault.app/settings.json", "w") as f:
        json.dump({"locations": [root], "default_location": root}, f)
    subprocess.run([opts.fixture, "--scenario", "bidi", "--udid", UDID, "--out", f"{root}/{UDID}",
                    "--expect", f"{home}/expect.json"], check=True, env=dict(os.environ), stdout=subprocess.DEVNULL)
    with open(f"{home}/expect.json") as f:
        expect = json.load(f)
    snapshot = f"{root}/archives/{UDID}/{STAMP}"
    shutil.copytree(f"{root}/{UDID}", snapshot)
    with open(f"{snapshot}/archive.json", "w") as f:
        json.dump({"id": ARCHIVE, "udid": UDID, "timestamp": STAMP, "created_ms": 1672912800000,
                   "message_count": expect["stats"]["message_count"], "file_count": 3, "total_bytes": 4096,
                   "encrypted": False, "location": root, "connected": True}, f)
    return home, expect


class Session:
    def __init__(self, home, extra_env=None):
        self.home = home
        self.xvfb, display = start_xvfb()
        self.env = {**app_env(home, display), **(extra_env or {})}
        self.probe = Probe(opts.probe, self.env)
        self.driver = Driver(opts.app, self.env)

    def shot(self, name, role="main"):
        path = f"{opts.out}/{name}.png"
        self.probe("shot", role, path)
        return read_png(path)

    def settle(self, name):
        wait_still(lambda n: self.shot(n), name, 4)

    def size(self, w, h):
        self.probe("moveresize", "main", 0, 0, w, h)
        wait_for(lambda: (self.probe.windows()["main"]["width"], self.probe.windows()["main"]["height"]) == (w, h), 10)

    def js(self, body, timeout=20):
        return self.driver.until(body, timeout)

    def click(self, selector, text=""):
        return self.js(f"const el = [...document.querySelectorAll({json.dumps(selector)})].find((e) => "
                       f"e.textContent.includes({json.dumps(text)}) && !e.disabled); if (!el) return null; "
                       f"el.click(); return true;")

    def theme(self, dark):
        self.js("const want = " + json.dumps(dark) + "; if (document.documentElement.classList.contains('dark') "
                "=== want) return true; const b = document.querySelector(want ? '[title=\"Switch to dark mode\"], "
                "[title=\"Use the dark appearance\"]' : '[title=\"Switch to light mode\"], "
                "[title=\"Use the light appearance\"]'); if (b) b.click(); return null;")

    def close(self):
        self.driver.close()
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.home, ignore_errors=True)


# The splash and the welcome screen of a first start.
s = Session(tempfile.mkdtemp(prefix="qv-survey-"))
try:
    wait_for(lambda: s.probe.windows().get("splashscreen", {}).get("mapped"), 20)
    wait_for(lambda: int(s.probe("colours", "splashscreen").stdout.strip() or "0") > 16, 10)
    s.shot("splash", "splashscreen")
    wait_for(lambda: s.probe.windows().get("main", {}).get("mapped"), 30)
    for size, (w, h) in SIZES.items():
        s.size(w, h)
        for theme in ("light", "dark"):
            s.theme(theme == "dark")
            s.settle(f"{size}-{theme}-welcome")
finally:
    s.close()

# The main window's screens with one archive and one group.
home, expect = home_with_archive()
anna = next(c for c in expect["conversations"] if c["participants"] == ["+15551234567"])
nour = next(c for c in expect["conversations"] if c["participants"] == ["+15550107001"])
# Summaries usable (the service is never asked: the one shown is stored).
s = Session(home, {"QUILLVAULT_AI_ORIGIN": "http://127.0.0.1:9", "QUILLVAULT_AI_KEY": "survey-key"})
try:
    wait_for(lambda: s.probe.windows().get("main", {}).get("mapped"), 40)
    s.js("const send = (cmd, args) => window.webkit.messageHandlers.qv.postMessage({ cmd, args }); "
         "const g = await send('create_group', { name: 'Family', color: '#5856D6', icon: null, note: 'Weekend plans' }); "
         "await send('assign_chat', { handles: ['+15551234567'], groupGuid: null, groupId: g.value.id, "
         f"deviceUdid: {json.dumps(UDID)} }}); "
         f"await send('save_ai_summary', {{ id: {json.dumps(ARCHIVE)}, summary: {{ chat_id: {nour['representative']}, "
         "text: 'Nour asked how you were and will send the address tomorrow; the meeting is on Zoom at 10:30.', "
         "engine_label: 'Google Gemini', cloud: true, generated_at: 1672912800000 } }); location.reload(); return true;")
    wait_for(lambda: s.probe.windows().get("main", {}).get("mapped"), 10)
    s.js(f"return !!document.querySelector('[data-archive-id=\"{ARCHIVE}\"]');")
    words = [w for m in expect["messages"] for w in (m.get("text") or "").split() if len(w) >= 5 and w.isalpha()]
    for size, (w, h) in SIZES.items():
        s.size(w, h)
        for theme in ("light", "dark"):
            name = f"{size}-{theme}"
            s.theme(theme == "dark")
            s.click(f"[data-archive-id=\"{ARCHIVE}\"] button[data-backup-id]")
            s.js("return document.querySelectorAll('[data-chat-id]').length > 0;")
            s.settle(f"{name}-chatlist")
            s.click(f"[data-chat-id=\"{anna['representative']}\"]")
            s.js("return !!document.querySelector('.qv-messages[data-revealed=\"true\"]');", 30)
            s.settle(f"{name}-conversation")
            s.click(f"[data-chat-id=\"{nour['representative']}\"]")
            s.js("return !!document.querySelector('.qv-messages[data-revealed=\"true\"] [dir=auto]') && "
                 "!!document.querySelector('.qv-ai-panel');", 30)
            s.settle(f"{name}-rtl-conversation")
            s.js("window.__qvDeliver('menu', JSON.stringify('find')); return true;")
            for shot, query in (("search", words[0] if words else "hello"), ("rtl-search", "שלום")):
                s.js("const i = document.querySelector('input[type=search], input[placeholder*=\"Search\" i]'); "
                     "if (!i) return null; const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "
                     f"'value').set; set.call(i, {json.dumps(query)}); "
                     "i.dispatchEvent(new Event('input', { bubbles: true })); return true;")
                s.js("return !document.body.innerText.includes('Searching…');")
                s.settle(f"{name}-{shot}")
            s.js("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;")
            s.click(".qv-group-row")
            s.settle(f"{name}-group")
            s.click(f"[data-archive-id=\"{ARCHIVE}\"] button[aria-label=\"Delete\"]")
            if wait_for(lambda: s.probe("pixel", "title:Delete Archive", 1, 1).returncode == 0, 10):
                s.shot(f"{name}-main-behind-confirm")
                s.shot(f"{name}-confirm", "title:Delete Archive")
                s.probe("key", "title:Delete Archive", "Escape")
                wait_for(lambda: s.probe("pixel", "title:Delete Archive", 1, 1).returncode != 0, 10)
finally:
    s.close()
print(f"screenshots in {opts.out}")
