#!/usr/bin/env python3
# The README's Layout table against the build: every library that src/ defines has a row, every
# `qv_` target a row names is defined there, and every `src/...` path a row names exists.
# `--self-test` shows the check failing on a copy with a row dropped, a library added and a folder
# gone.
import glob
import os
import re
import shutil
import sys
import tempfile

ADD_LIBRARY = re.compile(r'^\s*add_library\(\s*([A-Za-z0-9_]+)', re.M)
TICKED = re.compile(r'`([^`]+)`')


def defined_libraries(root):
    files = [os.path.join(root, "src", "CMakeLists.txt")]
    files += sorted(glob.glob(os.path.join(root, "src", "*", "CMakeLists.txt")))
    names = set()
    for path in files:
        with open(path, encoding="utf-8") as f:
            names.update(ADD_LIBRARY.findall(f.read()))
    return names


def layout_rows(root):
    """The cells of each body row of the table under "## Layout"."""
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n## Layout\n")
    end = text.find("\n## ", start + 1)
    rows = []
    for line in text[start:end if end >= 0 else len(text)].splitlines():
        if not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if cells[0] == "Layer" or set(cells[0]) <= set("-:"):
            continue
        rows.append(cells)
    return rows


def check(root):
    problems = []
    rows = layout_rows(root)
    if not rows:
        return ["README.md: no Layout table"]
    named = set()
    for cells in rows:
        named.update(n for n in TICKED.findall(cells[1]) if n.startswith("qv_"))
        for path in TICKED.findall(" ".join(cells[2:])):
            if path.startswith("src/") and not os.path.exists(os.path.join(root, path)):
                problems.append(f"README.md Layout: {path} does not exist")
    defined = defined_libraries(root)
    for name in sorted(defined - named):
        problems.append(f"README.md Layout: no row for the library {name}")
    for name in sorted(named - defined):
        problems.append(f"README.md Layout: {name} is not a library of src/")
    return problems


def self_test(root):
    def drop_row(tree):
        path = os.path.join(tree, "README.md")
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
        with open(path, "w", encoding="utf-8") as f:
            f.writelines(l for l in lines if not l.startswith("| services | `qv_zip`"))

    def add_library(tree):
        with open(os.path.join(tree, "src", "menu", "CMakeLists.txt"), "a", encoding="utf-8") as f:
            f.write("add_library(qv_menu_extra STATIC extra.cpp)\n")

    def remove_folder(tree):
        shutil.rmtree(os.path.join(tree, "src", "zip"))

    plants = [
        ("a row dropped", drop_row, "no row for the library qv_zip"),
        ("a library added", add_library, "no row for the library qv_menu_extra"),
        ("a folder gone", remove_folder, "src/zip does not exist"),
    ]
    if check(root):
        print("self-test: the unchanged tree fails:", *check(root), sep="\n  ")
        return 1
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for index, (what, plant, expected) in enumerate(plants):
            tree = os.path.join(tmp, f"case{index}")
            shutil.copytree(os.path.join(root, "src"), os.path.join(tree, "src"))
            shutil.copy(os.path.join(root, "README.md"), tree)
            plant(tree)
            caught = any(expected in p for p in check(tree))
            print(f"{'caught' if caught else 'MISSED'}: {what}")
            failures += not caught
    return 1 if failures else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return self_test(argv[2])
    if len(argv) != 2:
        print("usage: check_readme_layout.py ROOT | --self-test ROOT", file=sys.stderr)
        return 2
    problems = check(argv[1])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
