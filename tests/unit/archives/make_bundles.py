#!/usr/bin/env python3
# Writes bundles for the import tests into OUT, made by tools no one here wrote (Python's zipfile,
# Info-ZIP zip) from a plain snapshot folder PLAIN and an encrypted one ENCRYPTED: one accepted
# bundle, one per hostile trait, and a few whose records lie. Usage: make_bundles.py PLAIN ENCRYPTED OUT
import json
import os
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import warnings
import zipfile
import zlib

plain, encrypted, out = sys.argv[1:4]
os.makedirs(out, exist_ok=True)
warnings.simplefilter("ignore")  # zipfile warns about the duplicate name on purpose


def files_of(folder):
    found = []
    for base, dirs, names in os.walk(folder):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(base, name)
            found.append((os.path.relpath(path, folder), path))
    return found


def bundle(name, folder=plain, skip=(), replace=None, extra=()):
    """The snapshot folder as a zip, `replace` giving other bytes for some names, then `extra`
    (name or ZipInfo, bytes) entries."""
    replace = replace or {}
    path = os.path.join(out, name)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for rel, full in files_of(folder):
            if rel in skip:
                continue
            if rel in replace:
                z.writestr(rel, replace[rel])
            else:
                z.write(full, rel)
        for entry, data in extra:
            z.writestr(entry, data)
    return path


def record(folder=plain):
    with open(os.path.join(folder, "archive.json")) as f:
        return json.load(f)


def central_offset(data, wanted):
    """Offset of the central record named `wanted` (bytes)."""
    end = data.rfind(b"PK\x05\x06")
    count, size, start = struct.unpack("<HII", data[end + 10:end + 20])
    at = start
    for _ in range(count):
        nlen, xlen, clen = struct.unpack("<HHH", data[at + 28:at + 34])
        if data[at + 46:at + 46 + nlen] == wanted:
            return at
        at += 46 + nlen + xlen + clen
    raise KeyError(wanted)


def patch(path, name, local_field, central_field, value):
    """Puts a 32-bit value into one field of both headers of entry `name`."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    local = zipfile.ZipFile(path).getinfo(name).header_offset
    central = central_offset(bytes(data), name.encode())
    struct.pack_into("<I", data, local + local_field, value)
    struct.pack_into("<I", data, central + central_field, value)
    with open(path, "wb") as f:
        f.write(data)


def run(*argv, cwd):
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


groups = json.dumps({"groups": [{"id": "g1-0", "name": "From the bundle", "color": "#123456",
                                 "icon": "", "note": "", "handles": ["+15550001111"],
                                 "group_guids": [], "device_udids": []}]}, indent=2)

# Accepted: groups.json and clients.json (groups.json wins), a name whose parent step stays
# inside, and a folder entry.
bundle("ok.zip", extra=[("groups.json", groups), ("clients.json", '{"groups": []}'),
                        ("sub/../inside.txt", "inside"), ("emptydir/", "")])

# Unsafe names.
bundle("dotdot.zip", extra=[("../evil", "x")])
bundle("absolute.zip", extra=[("/tmp/qv-import-evil", "x")])
bundle("backslash.zip", extra=[("..\\evil", "x")])
path = bundle("nul.zip", extra=[("evilXname", "x")])
with open(path, "rb") as f:
    data = f.read().replace(b"evilXname", b"evil\x00name")
with open(path, "wb") as f:
    f.write(data)
link = zipfile.ZipInfo("Library-link")
link.create_system = 3
link.external_attr = 0o120777 << 16
bundle("symlink.zip", extra=[(link, "/etc/passwd")])
bundle("duplicate.zip", extra=[("archive.json", "{}")])

# Entries that lie about their data: 100 KB of zeros declared as 1,000 bytes, a wrong CRC.
path = bundle("size_liar.zip", extra=[("zeros.bin", bytes(100_000))])
patch(path, "zeros.bin", 22, 24, 1000)
path = bundle("crc_liar.zip", extra=[("zeros.bin", bytes(100_000))])
patch(path, "zeros.bin", 14, 16, 0x12345678)

# Twenty central records sharing one local header: ~1 KiB that would unpack to 20 MiB.
payload = bytes(1 << 20)
packed = zlib.compress(payload, 9)[2:-4]
crc = zlib.crc32(payload)
fields = struct.pack("<HHHHHIIIHH", 20, 0, 8, 0, 0x21, crc, len(packed), len(payload), 1, 0)
local = b"PK\x03\x04" + fields + b"a" + packed
central = b"".join(b"PK\x01\x02" + struct.pack("<H", 20) + fields + struct.pack("<HHHII", 0, 0, 0, 0, 0)
                   + b"a" for _ in range(20))
with open(os.path.join(out, "overlap.zip"), "wb") as f:
    f.write(local + central + b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 20, 20, len(central), len(local), 0))

# Made by Info-ZIP: every entry encrypted; a spanned archive (its last part).
run("zip", "-q", "-r", "-X", "-P", "secret", os.path.join(out, "encrypted_entries.zip"), ".", cwd=plain)
with tempfile.TemporaryDirectory() as spanned:
    shutil.copytree(plain, os.path.join(spanned, "snap"))
    with open(os.path.join(spanned, "snap", "filler.bin"), "wb") as f:
        f.write(os.urandom(300_000))
    run("zip", "-q", "-r", "-X", "-s", "64k", os.path.join(out, "spanned.zip"), ".", cwd=os.path.join(spanned, "snap"))

# Records that do not hold.
bundle("no_record.zip", skip={"archive.json"})
rec = record()
rec["id"] = rec["udid"] + "@1999-01-01_000000"
bundle("inconsistent.zip", replace={"archive.json": json.dumps(rec)})
rec = record()
del rec["file_count"]
bundle("invalid_record.zip", replace={"archive.json": json.dumps(rec)})
rec = record()
rec["id"] = rec["udid"]
bundle("live_id.zip", replace={"archive.json": json.dumps(rec)})
bundle("not_utf8_record.zip", replace={"archive.json": b"\xff\xfe{}"})
with open(os.path.join(out, "not_a_zip.zip"), "wb") as f:
    f.write(b"this is not a zip file at all" * 10)

# The encrypted snapshot as it lies, and with a record that says it is not encrypted.
bundle("encrypted_ok.zip", folder=encrypted)
rec = record(encrypted)
rec["encrypted"] = False
bundle("encrypted_liar.zip", folder=encrypted, replace={"archive.json": json.dumps(rec)})

# A readable sms.db whose statistics cannot be computed (no chat table).
manifest = sqlite3.connect(os.path.join(plain, "Manifest.db"))
file_id, = manifest.execute("SELECT fileID FROM Files WHERE domain = 'HomeDomain' AND "
                            "relativePath = 'Library/SMS/sms.db'").fetchone()
manifest.close()
sms_rel = os.path.join(file_id[:2], file_id)
with tempfile.TemporaryDirectory() as work:
    copy = os.path.join(work, "sms.db")
    shutil.copy(os.path.join(plain, sms_rel), copy)
    db = sqlite3.connect(copy)
    db.execute("PRAGMA journal_mode=DELETE")
    db.execute("DROP TABLE chat")
    db.commit()
    db.close()
    with open(copy, "rb") as f:
        bundle("no_stats.zip", replace={sms_rel: f.read()})
