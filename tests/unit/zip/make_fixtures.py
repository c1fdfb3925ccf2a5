#!/usr/bin/env python3
# Writes the zip reader's fixtures into OUT: a payload tree and the same tree archived by tools
# no one here wrote (Info-ZIP zip, 7-Zip, Python zipfile), one archive per method.
import hashlib
import lzma
import os
import random
import struct
import subprocess
import sys
import zipfile
import zlib

out = sys.argv[1]
payload = os.path.join(out, "payload")
os.makedirs(os.path.join(payload, "sub", "deeper"))
os.makedirs(os.path.join(payload, "é"))

rng = random.Random(17)
files = {
    "text.txt": b"".join(b"line %d of a text that repeats itself\n" % (i % 977) for i in range(20000)),
    "random.bin": rng.randbytes(300_000),
    "empty": b"",
    "sub/zeros.bin": bytes(1_500_000),
    "sub/deeper/mixed.bin": b"".join(rng.randbytes(64) + bytes(200) for _ in range(2000)),
    "é/ünïcode.txt": "grüße, ☃\n".encode() * 100,
}
for name, data in files.items():
    with open(os.path.join(payload, name), "wb") as f:
        f.write(data)


def run(*argv, cwd=payload):
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


names = list(files)
run("zip", "-q", "-X", "-6", os.path.join(out, "infozip_deflate.zip"), *names)
run("zip", "-q", "-X", "-0", os.path.join(out, "infozip_stored.zip"), *names)
for method in ("Deflate64", "BZip2", "LZMA", "Deflate"):
    run("7z", "a", "-tzip", f"-mm={method}", os.path.join(out, f"7z_{method.lower()}.zip"), *names)
for label, method in (("bzip2", zipfile.ZIP_BZIP2), ("lzma", zipfile.ZIP_LZMA)):
    with zipfile.ZipFile(os.path.join(out, f"python_{label}.zip"), "w", method) as z:
        for name in names:
            z.write(os.path.join(payload, name), name)


# No Debian tool writes XZ (95) or Zstandard (93) zip entries: the container is written here
# around streams made by the real codecs (Python's lzma, the zstd command).
def container(entries):
    body, central = b"", b""
    for name, method, data, packed in entries:
        raw = name.encode()
        flags = 0x800 if any(b > 127 for b in raw) else 0
        crc = zlib.crc32(data)
        fields = struct.pack("<HHHHHIIIHH", 63, flags, method, 0, 0x21, crc, len(packed), len(data), len(raw), 0)
        central += b"PK\x01\x02" + struct.pack("<H", (3 << 8) | 63) + fields + struct.pack(
            "<HHHII", 0, 0, 0, 0o100644 << 16, len(body)) + raw
        body += b"PK\x03\x04" + fields + raw + packed
    end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, len(entries), len(entries), len(central), len(body), 0)
    return body + central + end


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c", "-19"], input=data, check=True, stdout=subprocess.PIPE).stdout


with open(os.path.join(out, "crafted_xz.zip"), "wb") as f:
    f.write(container([(n, 95, d, lzma.compress(d, format=lzma.FORMAT_XZ)) for n, d in files.items()]))
with open(os.path.join(out, "crafted_zstd.zip"), "wb") as f:
    f.write(container([(n, 93, d, zstd(d)) for n, d in files.items()]))

# Refused archives made by the tools themselves.
run("zip", "-q", "-X", "-P", "secret", os.path.join(out, "infozip_encrypted.zip"), "text.txt")
run("7z", "a", "-tzip", "-psecret", "-mem=AES256", os.path.join(out, "7z_aes.zip"), "text.txt")
run("zip", "-q", "-X", "-s", "64k", os.path.join(out, "spanned.zip"), "random.bin")


def header(sig, name, method, crc, csize, size):
    fields = struct.pack("<HHHHHIIIHH", 20, 0, method, 0, 0x21, crc, csize, size, len(name), 0)
    if sig == "local":
        return b"PK\x03\x04" + fields + name
    return b"PK\x01\x02" + struct.pack("<H", 20) + fields + struct.pack("<HHHII", 0, 0, 0, 0, 0)


def finish(body, centrals):
    central = b"".join(c for c in centrals)
    n = len(centrals)
    return body + central + b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, n, n, len(central), len(body), 0)


# Overlapping entries: twenty central records share one local header whose Deflate data holds
# 1 MiB of zeros, so about 1 KiB of archive would unpack to 20 MiB.
data = bytes(1 << 20)
packed = zlib.compress(data, 9)[2:-4]
crc = zlib.crc32(data)
local = header("local", b"a", 8, crc, len(packed), len(data)) + packed
centrals = [header("central", b"a", 8, crc, len(packed), len(data)) + b"a" for _ in range(20)]
with open(os.path.join(out, "overlap_bomb.zip"), "wb") as f:
    f.write(finish(local, centrals))
# Nested: the stored data of "a" is the local header and data of "b".
inner = header("local", b"b", 0, zlib.crc32(b"x" * 100), 100, 100) + b"x" * 100
outer = header("local", b"a", 0, zlib.crc32(inner), len(inner), len(inner)) + inner
centrals = [header("central", b"a", 0, zlib.crc32(inner), len(inner), len(inner)) + b"a",
            header("central", b"b", 0, zlib.crc32(b"x" * 100), 100, 100)[:-4] + struct.pack("<I", 31) + b"b"]
with open(os.path.join(out, "overlap_nested.zip"), "wb") as f:
    f.write(finish(outer, centrals))

# An entry as a writer records one of 4 GiB or more: both sizes 0xFFFFFFFF in the local and the
# central header, the real ones in a ZIP64 extra field that follows another extra field. Python's
# zipfile is the oracle that the archive reads as intended.
big = b"sizes past 32 bits live in the ZIP64 extra field\n" * 200
packed = zlib.compress(big, 6)[2:-4]
extra = struct.pack("<HHBI", 0x5455, 5, 1, 0) + struct.pack("<HHQQ", 1, 16, len(big), len(packed))
fields = struct.pack("<HHHHHIIIHH", 45, 0, 8, 0, 0x21, zlib.crc32(big), 0xFFFFFFFF, 0xFFFFFFFF, 7, len(extra))
local = b"PK\x03\x04" + fields + b"big.txt" + extra + packed
central = b"PK\x01\x02" + struct.pack("<H", (3 << 8) | 45) + fields + struct.pack("<HHHII", 0, 0, 0, 0o100644 << 16, 0) + b"big.txt" + extra
with open(os.path.join(out, "zip64_sizes.zip"), "wb") as f:
    f.write(local + central + b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 1, 1, len(central), len(local), 0))
with zipfile.ZipFile(os.path.join(out, "zip64_sizes.zip")) as z:
    info = z.getinfo("big.txt")
    assert (info.file_size, info.compress_size) == (len(big), len(packed)) and z.read("big.txt") == big
with open(os.path.join(out, "zip64_sizes.txt"), "w") as f:
    f.write(f"{hashlib.sha256(big).hexdigest()} {len(big)} {len(packed)}\n")

with open(os.path.join(out, "manifest.txt"), "w") as f:
    for name, data in files.items():
        f.write(f"{hashlib.sha256(data).hexdigest()} {name}\n")
