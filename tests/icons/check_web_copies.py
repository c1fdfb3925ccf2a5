#!/usr/bin/env python3
"""The page's copies of the logo are the icon's drawing: favicon.svg holds the icon's "logo"
group unchanged (only the tile left out), and logo.png is that SVG as rsvg-convert renders it.
Usage: check_web_copies.py ICON_SVG ASSETS_DIR MAKE_ICONS_PY"""
import importlib.util
import subprocess
import sys
import xml.etree.ElementTree as ET

icon_svg, assets, tool = sys.argv[1:4]
spec = importlib.util.spec_from_file_location("make_icons", tool)
make_icons = importlib.util.module_from_spec(spec)
spec.loader.exec_module(make_icons)
NS = "{http://www.w3.org/2000/svg}"
failures = []


def canonical(element):
    return ET.tostring(element, encoding="unicode").replace(" ", "").replace("\n", "")


def logo_group(root):
    return next((g for g in root.iter(NS + "g") if g.get("id") == "logo"), None)


icon, favicon = ET.parse(icon_svg).getroot(), ET.parse(f"{assets}/favicon.svg").getroot()
if logo_group(icon) is None or logo_group(favicon) is None:
    failures.append("both drawings have a \"logo\" group")
elif canonical(logo_group(icon)) != canonical(logo_group(favicon)):
    failures.append("favicon.svg's logo is the icon's logo")
icon_defs = {d.get("id"): canonical(d) for d in icon.find(NS + "defs")}
for d in favicon.find(NS + "defs"):
    if icon_defs.get(d.get("id")) != canonical(d):
        failures.append(f"favicon.svg's definition {d.get('id')} is the icon's")
if any(e.get("id") == "tile" or e.get("fill") == "url(#tile)" for e in favicon.iter()):
    failures.append("favicon.svg has no tile")

rendered = subprocess.run(["rsvg-convert", "-w", "1024", "-h", "1024", f"{assets}/favicon.svg"],
                          check=True, capture_output=True).stdout
with open(f"{assets}/logo.png", "rb") as f:
    committed = f.read()
if make_icons.rgba_of(committed) != make_icons.rgba_of(rendered):
    failures.append("logo.png is favicon.svg rendered at 1024 px (run tools/make_icons.py --web)")

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
