#!/usr/bin/env python3
"""Writes generated seeds for one fuzz target into a corpus folder (make_seeds.py TARGET DIR), or
for every target into DIR/<target> (make_seeds.py --all DIR): property lists nested far deeper
than any real one, NSKeyedArchiver file records, typedstream blobs, small backups and bundles
made with Python's sqlite3 and zipfile, a minisign signature made with python3-cryptography and
a time-stamp reply made by openssl. Nothing here uses the project's code."""
import base64
import datetime
import hashlib
import io
import json
import os
import plistlib
import sqlite3
import struct
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from qvfixture import smsdb  # noqa: E402  (the fixture generator's schema, not project code)


def deep_bplist(depth):
    """A binary plist of `depth` nested one-element arrays, written directly (plistlib recurses)."""
    objects = [bytes([0xA1]) + struct.pack(">I", i + 1) for i in range(depth - 1)]
    objects.append(b"\x50")  # the empty string at the bottom
    offsets, at = [], 8
    for obj in objects:
        offsets.append(at)
        at += len(obj)
    body = b"bplist00" + b"".join(objects) + b"".join(struct.pack(">I", o) for o in offsets)
    return body + b"\0" * 6 + bytes([4, 4]) + struct.pack(">QQQ", depth, 0, at)


def file_record():
    return plistlib.dumps({
        "$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {"root": plistlib.UID(1)},
        "$objects": ["$null", {"Size": 1234, "ProtectionClass": 3,
                               "EncryptionKey": plistlib.UID(2), "$class": plistlib.UID(3)},
                     {"NS.data": b"\x03\x00\x00\x00" + bytes(40)},
                     {"$classname": "MBFile", "$classes": ["MBFile", "NSObject"]}],
    }, fmt=plistlib.FMT_BINARY)


def sqlite_bytes(statements, rows=()):
    """A database made by Python's sqlite3 with small pages, as bytes."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "db")
        con = sqlite3.connect(path)
        con.execute("PRAGMA page_size = 512")
        for sql in statements:
            con.execute(sql)
        for sql, values in rows:
            con.execute(sql, values)
        con.commit()
        con.execute("VACUUM")
        con.close()
        with open(path, "rb") as f:
            return f.read()


SMS_FILE_ID = hashlib.sha1(b"HomeDomain-Library/SMS/sms.db").hexdigest()


def sms_db():
    """An iOS 10 sms.db holding one chat with two messages, one of them an attributed body."""
    p = smsdb.PROFILES["ios10"]
    return sqlite_bytes(smsdb.schema(p), [
        ("INSERT INTO handle (ROWID, id, service) VALUES (1, '+15551234567', 'iMessage')", ()),
        ("INSERT INTO chat (ROWID, guid, chat_identifier, service_name, style) "
         "VALUES (1, 'iMessage;-;+15551234567', '+15551234567', 'iMessage', 45)", ()),
        ("INSERT INTO chat_handle_join VALUES (1, 1)", ()),
        ("INSERT INTO message (ROWID, guid, text, handle_id, date, is_from_me) "
         "VALUES (1, 'm1', 'Hello there', 1, 500000000, 0)", ()),
        ("INSERT INTO message (ROWID, guid, attributedBody, handle_id, date, is_from_me) "
         "VALUES (2, 'm2', ?, 1, 500000100, 1)", (smsdb.attributed_body("Caf\u00e9 at 5?"),)),
        ("INSERT INTO chat_message_join VALUES (1, 1)", ()),
        ("INSERT INTO chat_message_join VALUES (1, 2)", ()),
    ])


def manifest_db(rows):
    return sqlite_bytes([
        "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB)",
        "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB)",
    ], [("INSERT INTO Files VALUES (?, ?, ?, ?, NULL)", r) for r in rows])


def bundle(encrypted):
    """An archive bundle: archive.json, groups.json and a backup, or an encrypted one's plist."""
    record = {"id": "UDID-1@20240101-120000", "udid": "UDID-1", "timestamp": "20240101-120000",
              "created_ms": 1704110400000, "message_count": 2, "conversation_count": 1,
              "visible_message_count": 2, "file_count": 3, "total_bytes": 1000,
              "encrypted": encrypted, "location": "", "connected": False}
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("archive.json", json.dumps(record, indent=2))
        z.writestr("groups.json", json.dumps({"groups": [group_object()]}))
        z.writestr("Manifest.plist", plistlib.dumps({"IsEncrypted": encrypted}))
        z.writestr("Manifest.db", manifest_db([(SMS_FILE_ID, "HomeDomain", "Library/SMS/sms.db", 1)]))
        if not encrypted:
            z.writestr(SMS_FILE_ID[:2] + "/" + SMS_FILE_ID, sms_db())
    return out.getvalue()


def group_object():
    return {"id": "g1700000000000-0", "name": "Family", "color": "#f90", "icon": "", "note": "",
            "handles": ["+15551234567"], "group_guids": [], "device_udids": ["UDID-1"]}


def minisign_seed():
    """A signature file over b"release bytes" by the key whose secret is the bytes 0 to 31."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    key = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
    key_id = bytes([0x51, 0x56, 0x46, 0x55, 0x5a, 0x7a, 0x71, 0x51])
    data = b"release bytes"
    signature = key.sign(hashlib.blake2b(data, digest_size=64).digest())
    trusted = b"timestamp:1700000000\tfile:quillvault"
    global_signature = key.sign(signature + trusted)
    text = (b"untrusted comment: signature from minisign secret key\n" +
            base64.b64encode(b"ED" + key_id + signature) + b"\ntrusted comment: " + trusted + b"\n" +
            base64.b64encode(global_signature) + b"\n")
    return text + b"\0" + data


def timestamp_replies():
    """openssl's replies to queries for the digest 00 01 .. 1f and for another digest."""
    replies = {}
    with tempfile.TemporaryDirectory() as d:
        def run(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "tsa.key", "-out", "tsa.pem", "-subj", "/CN=Seed TSA", "-days", "2",
            "-addext", "extendedKeyUsage=critical,timeStamping")
        with open(os.path.join(d, "serial"), "w") as f:
            f.write("01\n")
        with open(os.path.join(d, "tsa.cnf"), "w") as f:
            f.write("[ tsa ]\ndefault_tsa = c\n[ c ]\nserial = %s/serial\nsigner_cert = %s/tsa.pem\n"
                    "signer_key = %s/tsa.key\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                    "digests = sha256\naccuracy = secs:1\ness_cert_id_alg = sha256\n" % (d, d, d))
        for name, digest in (("granted", bytes(range(32))), ("other-digest", bytes(32))):
            run("ts", "-query", "-digest", digest.hex(), "-sha256", "-cert", "-no_nonce", "-out", "q.tsq")
            run("ts", "-reply", "-config", "tsa.cnf", "-queryfile", "q.tsq", "-out", "r.tsr")
            with open(os.path.join(d, "r.tsr"), "rb") as f:
                replies[name] = f.read()
    return replies


def stream(lines):
    return "".join(line + "\n" for line in lines).encode()


def seeds_for(target):
    seeds = {}
    if target in ("fuzz_plist", "fuzz_file_record"):
        seeds["deep-binary"] = deep_bplist(100_000)
        seeds["deep-xml"] = b"<plist>" + b"<array>" * 60_000 + b"</array>" * 60_000 + b"</plist>"
        seeds["record-binary"] = file_record()
        seeds["dates-xml"] = plistlib.dumps({"Date": datetime.datetime(1969, 12, 31, 23, 59, 59),
                                             "Later": datetime.datetime(2080, 1, 1), "n": [-5, 2.5]})
    if target == "fuzz_typedstream":
        text = "hello \u00e9".encode()
        seeds["short"] = b"\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84\x12NSAttributedString" \
            b"\x00\x84\x84\x08NSObject\x00\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01+" + \
            bytes([len(text)]) + text + b"\x86"
        long_text = b"x" * 70000
        seeds["long"] = b"NSString\x01\x94\x84\x01+\x82" + struct.pack("<I", len(long_text)) + long_text
        seeds["fixture"] = smsdb.attributed_body("Caf\u00e9 \U0001F600 at 5?")
    if target == "fuzz_json":
        seeds["values"] = '{"a":[1,-2,3.5e10,true,false,null],"b":{"c":"\\u00e9\\ud83d\\ude00"},' \
            '"n":18446744073709551615,"m":-9223372036854775808}'.encode()
        seeds["duplicate"] = b'{"a":1,"a":2}'
        seeds["deep"] = b"[" * 127 + b"]" * 127
        seeds["too-deep"] = b"[" * 129 + b"]" * 129
    if target == "fuzz_archive_info":
        seeds["record"] = json.dumps(json.loads(bundle_record_text()), indent=2).encode()
        seeds["older"] = b'{"id":"U@T","udid":"U","timestamp":"T","created_ms":1,"message_count":0,' \
            b'"file_count":0,"total_bytes":0,"encrypted":false,"location":"/x","connected":true,"extra":1}'
    if target == "fuzz_groups":
        seeds["object"] = json.dumps({"groups": [group_object(), dict(group_object(), id="g2", name=" family ")]}).encode()
        seeds["array"] = json.dumps([[["g1", "Work", "#00f"], ["g2", "Home", "#0f0", None, "note", ["a"], [], []]]]).encode()
    if target == "fuzz_bundle_import":
        seeds["plain"] = bundle(False)
        seeds["encrypted"] = bundle(True)
    if target == "fuzz_ai_stream":
        anthropic = stream([
            "event: message_start", 'data: {"type":"message_start","message":{}}', "",
            'data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi \u00e9"}}',
            'data: {"type":"content_block_delta","delta":{"type":"text_delta","text":" there"}}\r',
            'data: {"type":"message_stop"}'])
        openai = stream([
            'data: {"choices":[{"delta":{"content":"Sum"},"finish_reason":null}]}',
            'data: {"choices":[{"delta":{"content":"mary"},"finish_reason":"stop"}]}', "data: [DONE]"])
        seeds["anthropic"] = bytes([1]) + anthropic
        seeds["anthropic-pieces"] = bytes([1 | 4 * 3]) + anthropic
        seeds["openai"] = bytes([0 | 4 * 5]) + openai
        seeds["openai-no-end"] = bytes([2]) + openai[:60]
        seeds["error"] = bytes([1]) + stream(['data: {"type":"error","error":{"message":"overloaded"}}'])
        seeds["openai-error"] = bytes([0]) + b'data: {"error":{"message":"bad key"}}'
    if target == "fuzz_link_preview":
        seeds["page"] = b"https://example.com/a/b?q=1#f\0../img/x.png\0<html><head><title> Tea &amp; cake </title>" \
            b'<meta property="og:title" content="Tea &amp; cake"><meta content="/t.png" property="og:image">' \
            b'<meta name="description" content="A &quot;page&quot;"><meta property="og:site_name" content="Site">'
        seeds["idn"] = "http://b\u00fccher.example:8080/\0//other.example/p\0<meta property='og:image' content='javascript:x'>".encode()
        seeds["ipv6"] = b"https://[::1]:443/x\0?q\0<title></title>"
    if target == "fuzz_postal":
        seeds["address"] = b"\x011 Main St\0\x03Springfield\0\x05IL\0\x0262701\0\x04us\0\x06United States"
        seeds["blank"] = b"\x01  \0\x03\t\0\x07other"
    if target == "fuzz_engine_output":
        devices = json.dumps([
            {"UniqueDeviceID": "00008110-000A", "Identifier": "00008110-000A", "DeviceName": "Anna",
             "ProductType": "iPhone14,2", "ProductVersion": "17.4.1", "ConnectionType": "Network"},
            {"UniqueDeviceID": "00008110-000A", "Identifier": "00008110-000A", "DeviceName": None,
             "ProductType": None, "ProductVersion": None, "ConnectionType": "USB"}])
        err = "\r".join([" 45%|\u2588\u2588\u2588\u2588\u258c     | 45.0/100 [00:12<00:15,  3.70it/s]",
                         " 46%|\u2588\u2588\u2588\u2588\u258c     | 46.0/100 [1:00:13<00:14,  3.70it/s]WARNING glued"]) + "\n" + \
            "2026-12-16 15:20:01 host pymobiledevice3.__main__[4242] ERROR Device is not connected\n" \
            "Traceback (most recent call last):\n  File \"x.py\", line 1, in <module>\n    f()\n" \
            "OSError: [Errno 28] No space left on device\nPlease enter the passcode on the device\n12345\n"
        seeds["run"] = devices.encode() + b"\0" + err.encode()
    if target == "fuzz_update_feed":
        feed = {"version": "1.2.0", "notes": "Fixes", "pub_date": "2025-03-01T09:05:00.120Z",
                "platforms": {"linux-x86_64": {"url": "https://example.com/q.deb", "signature": "c2ln"}}}
        seeds["feed"] = json.dumps(feed).encode()
        seeds["versions"] = b"1.2.0\0v1.2.0-beta.1\x001.10.0"
        seeds["prerelease"] = b"1.0.0-alpha.1\x001.0.0-alpha.beta\x001.0.0+build.5"
    if target == "fuzz_minisign":
        seeds["signed"] = minisign_seed()
    if target == "fuzz_text":
        seeds["mixed"] = " \u00a0Stra\u00dfe \u0130stanbul \u03a3\u03c3\u03c2 \U0001F600\u3000".encode() + \
            b"\xf1\x80\x80\xe1\x80\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80"
        seeds["truncated"] = "caf\u00e9".encode()[:-1]
    if target == "fuzz_timestamp":
        seeds.update(timestamp_replies())
    if target == "fuzz_backup_db":
        seeds["sms"] = b"\0" + sms_db()
        seeds["manifest"] = b"\1" + manifest_db([(SMS_FILE_ID, "HomeDomain", "Library/SMS/sms.db", 1),
                                                 ("../x", "HomeDomain", "Library/SMS/sms.db", 1)])
    return seeds


def bundle_record_text():
    return json.dumps({"id": "UDID-1@20240101-120000", "udid": "UDID-1", "timestamp": "20240101-120000",
                       "created_ms": 1704110400000, "message_count": 2, "conversation_count": None,
                       "visible_message_count": 2, "file_count": 3, "total_bytes": 18446744073709551615,
                       "encrypted": False, "location": "/media/\u00e9", "connected": False})


TARGETS = ["fuzz_keybag", "fuzz_mbdb", "fuzz_plist", "fuzz_typedstream", "fuzz_file_record", "fuzz_zip",
           "fuzz_json", "fuzz_archive_info", "fuzz_groups", "fuzz_bundle_import", "fuzz_ai_stream",
           "fuzz_link_preview", "fuzz_postal", "fuzz_engine_output", "fuzz_update_feed", "fuzz_minisign",
           "fuzz_text", "fuzz_timestamp", "fuzz_backup_db"]


def write_seeds(target, folder):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds_for(target).items():
        with open(f"{folder}/seed-{name}", "wb") as f:
            f.write(data)


def main():
    if sys.argv[1] == "--all":
        for target in TARGETS:
            write_seeds(target, os.path.join(sys.argv[2], target))
    else:
        write_seeds(sys.argv[1], sys.argv[2])


if __name__ == "__main__":
    main()
