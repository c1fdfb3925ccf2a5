#!/usr/bin/env python3
"""The real application under Xvfb opens a generated backup's conversation with its attachments,
and a video in it plays through the loopback media server; in a one-to-one and a group chat the
sent bubbles sit at the right and the received ones at the left. Screenshots go to --out."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb import (Checks, Probe, app_env, backup_home, finish, open_backup, pixel, read_png,  # noqa: E402
                  start_xvfb, wait_for, wait_still)

ap = argparse.ArgumentParser()
ap.add_argument("--app", required=True)
ap.add_argument("--probe", required=True)
ap.add_argument("--fixture", required=True)
ap.add_argument("--out", required=True)
opts = ap.parse_args()
os.makedirs(opts.out, exist_ok=True)

check = Checks()

home = backup_home("qv-window-conv-", opts.fixture)

xvfb, display = start_xvfb()
env = app_env(home, display)

probe = Probe(opts.probe, env)


def shot(name):
    path = f"{opts.out}/{name}.png"
    probe("shot", "main", path)
    return read_png(path)


def video_box(img):
    """The first video player: a run at least 250 pixels high of anything but the pane's white
    down the column just inside the players' left edge (right of the sidebar and the chat
    list), below the header. (x0, y0, x1, y1)."""
    w, h, rows = img
    filled = lambda x, y: tuple(rows[y][3 * x:3 * x + 3]) != (255, 255, 255)  # noqa: E731
    x, y = 640, 333
    while y < h:
        if not filled(x, y):
            y += 1
            continue
        top = y
        while y < h and filled(x, y):
            y += 1
        if y - top >= 250:
            right = x
            while right + 1 < w and filled(right + 1, top + 20):
                right += 1
            return x, top, right, y - 1
    return None


def frame_signature(img, box):
    """The pixels of the middle of the player, away from its corners and its controls."""
    x0, y0, x1, y1 = box
    cx0, cx1 = x0 + (x1 - x0) // 4, x1 - (x1 - x0) // 4
    cy0, cy1 = y0 + (y1 - y0) // 4, y1 - (y1 - y0) // 3
    return bytes(b for y in range(cy0, cy1, 2) for b in img[2][y][3 * cx0:3 * cx1])


def frame_drawn(img, box):
    """Something other than the player's background in its middle: a video frame."""
    sig = frame_signature(img, box)
    return sum(1 for i in range(0, len(sig), 3) if sig[i:i + 3] != b"\x11\x11\x11") > len(sig) // 12


# The bubbles' fills of the classic palette in the light appearance (sent, received).
SENT, RECEIVED = (0x2E, 0x7F, 0xF7), (0xE5, 0xE5, 0xEA)
# The message pane at the default column widths (sidebar 320, chat list 288): its content box
# inside the message area's 16-pixel padding; the window is 1280 wide.
PANE_LEFT, PANE_RIGHT = 608 + 16, 1280 - 16


def fill_extent(img, colour, y0):
    """The leftmost and rightmost x (inclusive) of the pixels of `colour` that lie in a 4 × 4
    block of it (a bubble's fill, not a stroke of text), right of the chat list and below y0."""
    w, h, _ = img
    xs = [x for y in range(y0, h - 4, 2) for x in range(PANE_LEFT - 16, w - 4)
          if all(pixel(img, x + dx, y + dy) == colour for dx in (0, 3) for dy in (0, 3))]
    return (min(xs), max(xs) + 3) if xs else None


def check_sides(name, row, received_from):
    """Opens the chat list's row `row` and checks where the bubbles sit: sent ones end at the
    pane's right edge, received ones start at `received_from`."""
    y = 226 + row * 52
    check(wait_for(lambda: probe("click", "main", 470, y) and
                   pixel(shot(f"conv-{name}"), 470, y - 10) == (0x4E, 0x93, 0xFF), 10) is not None,
          f"the {name} conversation is selected")
    wait_still(shot, f"conv-{name}", 8)
    img = shot(f"conv-{name}")
    sent, received = fill_extent(img, SENT, 270), fill_extent(img, RECEIVED, 270)
    check(sent is not None and abs(sent[1] - (PANE_RIGHT - 1)) <= 3,
          f"{name}: sent bubbles end at the pane's right edge {PANE_RIGHT - 1} ({sent})")
    check(received is not None and abs(received[0] - received_from) <= 3,
          f"{name}: received bubbles start at {received_from} ({received})")


app = None
try:
    app, w, h = open_backup(opts.app, env, probe, check, shot, "conv")
    # The conversation with the attachments: the tenth row of the chat list right of the sidebar
    # (52 pixels a row, the first at 226, below the engine's error banner).
    anna_y = 226 + 9 * 52
    selected = wait_for(lambda: probe("click", "main", 470, anna_y) and
                        pixel(shot("conv-03-selected"), 470, anna_y - 10) == (0x4E, 0x93, 0xFF), 10)
    check(bool(selected), "the conversation's row is selected")
    # The details panel's "2 videos" (third line, after "21 attachments, 13 photos, "): the view
    # then lists the two video messages alone, under the blue filter banner.
    wait_still(shot, "conv-03-selected", 8)
    probe("click", "main", 841, 249)
    banner = lambda img: any(pixel(img, 1220, y) == (0xEF, 0xF6, 0xFF) for y in range(270, 360, 2))  # noqa: E731
    check(wait_for(lambda: banner(shot("conv-04-filter")), 10) is not None,
          "the videos filter is on")
    box = wait_for(lambda: video_box(shot("conv-03-videos")), 10)
    check(box is not None, f"a video player is in view ({box})")
    if box:
        # Playing draws frames of the clip (a test pattern with a running counter) in the player,
        # and they change; a player that cannot play shows only its dark box and a note.
        cx, cy = (box[0] + box[2]) // 2, (box[1] + box[3]) // 2
        probe("click", "main", cx, cy)
        first = wait_for(lambda: (lambda img: frame_drawn(img, box) and frame_signature(img, box))(shot("conv-05-playing")), 8)
        check(bool(first), "the video's frames are drawn in the player")
        if first:
            moved = wait_for(lambda: frame_signature(shot("conv-06-playing"), box) != first, 6)
            check(moved is not None, "the video plays: its frames change")
    # Ben's chat (the sixth row), one to one; the Family group (the ninth), whose received
    # bubbles stand right of the 28-pixel avatar column and its 6-pixel gap.
    check_sides("07-one-to-one", 5, PANE_LEFT)
    check_sides("08-group", 8, PANE_LEFT + 28 + 6)
finally:
    finish(app, probe, xvfb, home, check, "window conversation test")
