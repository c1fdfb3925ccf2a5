#!/usr/bin/env python3
"""The print commands of the real application under Xvfb: export_pdf of the loaded page gives a
PDF that qpdf accepts and pdftotext reads (never the file that stood at the path before), a
second export meanwhile is refused, and print_page answers while its dialog is open."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb import Checks, app_env, start_xvfb  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--check", required=True)
opts = ap.parse_args()

check = Checks()


home = tempfile.mkdtemp(prefix="qv-print-")
xvfb, display = start_xvfb()
env = app_env(home, display)
pdf = f"{home}/out/conversation.pdf"
second = f"{home}/out/second.pdf"
# A complete-looking PDF of an earlier export: the new one must replace it, not be mistaken for it.
OLD = b"%PDF-1.4\n% an earlier export\n%%EOF\n"
try:
    os.makedirs(f"{home}/out")
    with open(pdf, "wb") as f:
        f.write(OLD)
    t0 = time.monotonic()
    r = subprocess.run([opts.check, pdf, second], env=env, capture_output=True, text=True, timeout=150)
    elapsed = time.monotonic() - t0
    steps = {}
    for line in r.stdout.splitlines():
        try:
            item = json.loads(line)
        except ValueError:
            continue
        steps[item["step"]] = item
    print(f"qv-print-check: status {r.returncode} after {elapsed:.1f} s", flush=True)
    if r.returncode != 0 or len(steps) < 4:
        print(r.stdout + r.stderr[-4000:], flush=True)
    check(r.returncode == 0, "the application ends with status 0")

    print("answer times (ms): " + ", ".join(f"{k} {v.get('ms')}" for k, v in steps.items() if "ms" in v), flush=True)
    answer = steps.get("export_pdf", {}).get("answer")
    check(answer == {"ok": True, "value": None}, f"export_pdf answers null ({answer})")
    with open(pdf, "rb") as f:
        data = f.read()
    check(data != OLD and data.startswith(b"%PDF-"), f"a new PDF stands at the path ({len(data)} bytes)")
    q = subprocess.run(["qpdf", "--check", pdf], capture_output=True, text=True)
    check(q.returncode == 0, f"qpdf --check accepts it ({q.returncode}: {q.stderr.strip()[:200]})")
    t = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, text=True)
    text = " ".join(t.stdout.split())
    print(f"pdftotext: {text[:160]!r}", flush=True)
    check(t.returncode == 0 and "Quillvault" in text, "pdftotext reads the page's text")

    answer = steps.get("export_pdf_second", {}).get("answer")
    check(answer == {"ok": False, "error": "A PDF export is already in progress. Give it a moment."},
          f"a second export meanwhile is refused ({answer})")
    check(not os.path.exists(second), "the refused export wrote nothing")

    answer = steps.get("print_page", {}).get("answer")
    check(answer == {"ok": True, "value": None}, f"print_page answers null ({answer})")
    check(steps.get("dialog", {}).get("seen") is True, "the print dialog was open after the answer")
finally:
    xvfb.terminate()
    xvfb.wait()
    shutil.rmtree(home, ignore_errors=True)

print("print test passed" if not check.failures else f"print test: {len(check.failures)} checks failed")
sys.exit(1 if check.failures else 0)
