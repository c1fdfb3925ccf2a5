#!/usr/bin/env python3
"""Writes generated seeds for one fuzz target into a corpus folder: property lists nested far
deeper than any real one (binary and XML), NSKeyedArchiver file records, typedstream blobs."""
import datetime
import plistlib
import struct
import sys


def deep_bplist(depth):
    """A binary plist of `depth` nested one-element arrays, written directly (plistlib recurses)."""
    objects = [bytes([0xA1]) + struct.pack(">I", i + 1) for i in range(depth - 1)]
    objects.append(b"\x50")  # the empty string at the bottom
    body, offsets = b"bplist00", []
    for obj in objects:
        offsets.append(len(body))
        body += obj
    table = len(body)
    body += b"".join(struct.pack(">I", o) for o in offsets)
    return body + b"\0" * 6 + bytes([4, 4]) + struct.pack(">QQQ", depth, 0, table)


def file_record():
    return plistlib.dumps({
        "$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {"root": plistlib.UID(1)},
        "$objects": ["$null", {"Size": 1234, "ProtectionClass": 3,
                               "EncryptionKey": plistlib.UID(2), "$class": plistlib.UID(3)},
                     {"NS.data": b"\x03\x00\x00\x00" + bytes(40)},
                     {"$classname": "MBFile", "$classes": ["MBFile", "NSObject"]}],
    }, fmt=plistlib.FMT_BINARY)


def main():
    target, folder = sys.argv[1], sys.argv[2]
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
    for name, data in seeds.items():
        with open(f"{folder}/seed-{name}", "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
