#!/usr/bin/env python3
"""The print commands of the real application under Xvfb: export_pdf of the loaded page gives a
PDF that qpdf accepts and pdftotext reads (never the file that stood at the path before), a
second export meanwhile is refused, and print_page answers while its dialog is open. Then a
generated backup's conversation saved as PDF from the page's Export menu holds the print
layout's header and every shown message, and the export of every conversation asks for its
folder under its own title and closes with Cancel. The PDF's first page goes to --out."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb import Checks, app_env, start_xvfb  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--check", required=True)
ap.add_argument("--fixture", required=True)
ap.add_argument("--out", required=True)
opts = ap.parse_args()
os.makedirs(opts.out, exist_ok=True)

check = Checks()


def letters(text):
    """The letters and digits of a text as pdftotext gives them back whatever the line breaks and
    ligatures: compatibility-normalised, without the scripts this machine may have no font for
    (CJK and later) or emoji, whose glyphs a PDF need not map back to text."""
    return "".join(ch for ch in unicodedata.normalize("NFKC", text) if ch.isalnum() and ord(ch) < 0x2E80)


home = tempfile.mkdtemp(prefix="qv-print-")
root = f"{home}/Backups"
os.makedirs(f"{home}/.config/com.quillvault.app")
with open(f"{home}/.config/com.quillvault.app/settings.json", "w") as f:
    json.dump({"locations": [root], "default_location": root}, f)
subprocess.run([opts.fixture, "--scenario", "modern", "--udid", "PRINTDEV", "--out", f"{root}/PRINTDEV",
                "--expect", f"{home}/expect.json"], check=True, env=dict(os.environ), stdout=subprocess.DEVNULL)
with open(f"{home}/expect.json") as f:
    expect = json.load(f)
# The conversation with Anna: many messages, photos among its attachments, deleted ones hidden.
anna = next(c for c in expect["conversations"] if c["participants"] == ["+15551234567"])
shown = [m for m in expect["messages"]
         if set(m["chats"]) & set(anna["chat_ids"]) and not m["is_deleted"] and not m["reaction"]]

xvfb, display = start_xvfb()
env = app_env(home, display)
pdf = f"{home}/out/conversation.pdf"
second = f"{home}/out/second.pdf"
page_pdf = f"{home}/out/Anna Berg.pdf"
# A complete-looking PDF of an earlier export: the new one must replace it, not be mistaken for it.
OLD = b"%PDF-1.4\n% an earlier export\n%%EOF\n"
try:
    os.makedirs(f"{home}/out")
    with open(pdf, "wb") as f:
        f.write(OLD)
    t0 = time.monotonic()
    r = subprocess.run([opts.check, pdf, second, page_pdf, "PRINTDEV", str(anna["representative"])],
                       env=env, capture_output=True, text=True, timeout=240)
    elapsed = time.monotonic() - t0
    steps = {}
    for line in r.stdout.splitlines():
        try:
            item = json.loads(line)
        except ValueError:
            continue
        steps[item["step"]] = item
    print(f"qv-print-check: status {r.returncode} after {elapsed:.1f} s", flush=True)
    if r.returncode != 0 or len(steps) < 15:
        print(r.stdout + r.stderr[-4000:], flush=True)
    check(r.returncode == 0, "the application ends with status 0")

    print("answer times (ms): " + ", ".join(f"{k} {v.get('ms')}" for k, v in steps.items() if "ms" in v), flush=True)
    # Both exports start at once: whichever claims the export first writes its file, the other is
    # refused and leaves its path as it was.
    answers = {pdf: steps.get("export_pdf", {}).get("answer"), second: steps.get("export_pdf_second", {}).get("answer")}
    refused = {"ok": False, "error": "A PDF export is already in progress. Give it a moment."}
    won = [p for p, a in answers.items() if a == {"ok": True, "value": None}]
    lost = [p for p, a in answers.items() if a == refused]
    check(len(won) == 1 and len(lost) == 1, f"one export answers null, the other is refused ({list(answers.values())})")
    written = won[0] if won else pdf
    with open(written, "rb") as f:
        data = f.read()
    check(data != OLD and data.startswith(b"%PDF-"), f"a new PDF stands at its path ({len(data)} bytes)")
    q = subprocess.run(["qpdf", "--check", written], capture_output=True, text=True)
    check(q.returncode == 0, f"qpdf --check accepts it ({q.returncode}: {q.stderr.strip()[:200]})")
    t = subprocess.run(["pdftotext", written, "-"], capture_output=True, text=True)
    text = " ".join(t.stdout.split())
    print(f"pdftotext: {text[:160]!r}", flush=True)
    check(t.returncode == 0 and "Quillvault" in text, "pdftotext reads the page's text")
    if lost == [second]:
        check(not os.path.exists(second), "the refused export wrote nothing")
    elif lost == [pdf]:
        with open(pdf, "rb") as f:
            check(f.read() == OLD, "the refused export left the earlier file as it was")

    answer = steps.get("print_page", {}).get("answer")
    check(answer == {"ok": True, "value": None}, f"print_page answers null ({answer})")
    check(steps.get("dialog", {}).get("seen") is True, "the print dialog was open after the answer")

    # ---- The page's own PDF of the open conversation ----
    page_steps = [v for v in steps.values() if "ok" in v]
    print("page steps (ms): " + ", ".join(f"{v['step']} {v['ms']}" for v in page_steps), flush=True)
    missed = [v["step"] for v in page_steps if not v["ok"]]
    check(len(page_steps) == 11 and not missed, f"the page flow runs through ({missed or len(page_steps)})")
    seen = {k: v.get("seen") for k, v in steps.items()}
    check(seen.get("revealed") == "Anna Berg", f"Anna's conversation is open ({seen.get('revealed')})")
    check((seen.get("save_dialog") or {}).get("name") == "Anna Berg.pdf",
          f"the save dialog proposes Anna Berg.pdf ({seen.get('save_dialog')})")
    check(seen.get("saved_message") == {"title": "Export complete", "text": "Export complete",
                                        "secondary": "Saved Anna Berg.pdf."},
          f"the page says the PDF is saved ({seen.get('saved_message')})")
    q = subprocess.run(["qpdf", "--check", page_pdf], capture_output=True, text=True)
    check(q.returncode == 0, f"qpdf --check accepts the conversation's PDF ({q.returncode}: {q.stderr.strip()[:200]})")
    t = subprocess.run(["pdftotext", "-layout", page_pdf, "-"], capture_output=True, text=True)
    lines = [line.strip() for line in t.stdout.splitlines() if line.strip()]
    print(f"pdftotext: {lines[:3]!r}", flush=True)
    # The header: the title, then the meta line; nothing of the window's screens before it.
    check(lines[:1] == ["Anna Berg"], f"the PDF starts with the conversation's title ({lines[:1]})")
    meta = f"{len(shown)} messages · "
    check(len(lines) > 1 and lines[1].startswith(meta) and lines[1].endswith("· 2 messages deleted on device omitted"),
          f"then its meta line ({lines[1:2]})")
    flat = letters(t.stdout)
    texts = [letters(m["text"] or "") for m in shown]
    missing = [x[:40] for x in texts if x not in flat]
    check(not missing, f"every shown message's text is in the PDF, in order ({len(texts)} messages; missing {missing[:3]})")
    at = 0
    for x in texts:
        at = flat.find(x, at) if at >= 0 else -1
    check(at >= 0, "the messages come in the conversation's order")
    deleted = [letters(m["text"] or "") for m in expect["messages"]
               if set(m["chats"]) & set(anna["chat_ids"]) and m["is_deleted"]]
    check(not any(x and x in flat for x in deleted), "no deleted message is in it")
    check("Searchconversations" not in flat and "Exportallconversations" not in flat, "nothing of the screens is in it")
    info = subprocess.run(["pdfinfo", page_pdf], capture_output=True, text=True).stdout
    pages = int(next((line.split()[1] for line in info.splitlines() if line.startswith("Pages:")), "1"))
    print(f"the conversation's PDF has {pages} pages", flush=True)
    for name, page in (("first", 1), ("last", pages)):
        subprocess.run(["pdftoppm", "-png", "-r", "60", "-singlefile", "-f", str(page), "-l", str(page), page_pdf,
                        f"{opts.out}/print-layout-{name}"], check=False)

    # ---- The export of every conversation: its folder dialog's title, Cancel closes it ----
    check((seen.get("folder_dialog") or {}).get("title") == "Choose a folder to export into",
          f"the folder dialog has the page's title ({seen.get('folder_dialog')})")
    check(seen.get("cancel") == "closed", "Cancel closes the export-all dialog")
finally:
    xvfb.terminate()
    xvfb.wait()
    shutil.rmtree(home, ignore_errors=True)

print("print test passed" if not check.failures else f"print test: {len(check.failures)} checks failed")
sys.exit(1 if check.failures else 0)
