#!/usr/bin/python3
# Run after every other test: fails when a process started from the fake engine (the engine
# itself or a descendant of it, which keeps its command line) is still running.
import os
import sys

engine = sys.argv[1].encode()
me = os.getpid()
left = []
for name in os.listdir("/proc"):
    if not name.isdigit() or int(name) == me:
        continue
    try:
        with open(f"/proc/{name}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
        with open(f"/proc/{name}/stat", "rb") as f:
            state = f.read().rsplit(b")", 1)[1].split()[0]
    except OSError:
        continue  # gone meanwhile
    if state != b"Z" and engine in argv:
        left.append(f"{name}: {b' '.join(argv).decode(errors='replace')}")
if left:
    print("sidecars still running after the tests:\n" + "\n".join(left))
    sys.exit(1)
print("no sidecar left running")
