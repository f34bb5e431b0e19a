#!/usr/bin/env python3
"""Holds every #include between folders of src/ to the allow-list of layers.

Usage: check_includes.py SRC_DIR LAYERS_FILE

LAYERS_FILE has one line per folder, `folder: other folders it may include`
('#' starts a comment). A folder may always include itself, and files
directly in SRC_DIR may include anything. Prints each forbidden include as
FILE:LINE and exits 1 when there is one; exits 2 when the list is broken.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
SOURCES = (".h", ".hpp", ".cpp", ".cc")


def read_layers(path):
    layers = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, colon, allowed = line.partition(":")
            name = name.strip()
            if not colon or not re.fullmatch(r"[\w.-]+", name) or name in layers:
                print(f"{path}:{number}: expected `folder: folders`, once per folder",
                      file=sys.stderr)
                sys.exit(2)
            layers[name] = set(allowed.split())
    return layers


def included_folder(src, including_file, target, layers):
    """The folder of src/ that TARGET names, or None when it names none."""
    parts = target.split("/")
    if parts[0] in (".", ".."):
        full = os.path.normpath(os.path.join(os.path.dirname(including_file), target))
        parts = os.path.relpath(full, src).split(os.sep)
        return parts[0] if len(parts) > 1 and parts[0] != ".." else None
    if len(parts) < 2:
        return None  # beside the including file
    if parts[0] in layers or os.path.isdir(os.path.join(src, parts[0])):
        return parts[0]
    return None


def check_file(src, path, folder, layers):
    problems = []
    allowed = layers.get(folder)
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = included_folder(src, path, match.group(1), layers)
            if target is None or target == folder:
                continue
            if allowed is None:
                problems.append(f"{path}:{number}: folder {folder} has no line in the layers list")
            elif target not in allowed:
                problems.append(f'{path}:{number}: {folder} -> {target} is not allowed '
                                f'(#include "{match.group(1)}")')
    return problems


def main(argv):
    if len(argv) != 3:
        print("usage: check_includes.py SRC_DIR LAYERS_FILE", file=sys.stderr)
        return 2
    src, layers_path = argv[1], argv[2]
    layers = read_layers(layers_path)
    problems = []
    for root, dirs, files in os.walk(src):
        dirs.sort()
        rel = os.path.relpath(root, src)
        if rel == ".":
            continue  # the top level includes anything
        folder = rel.split(os.sep)[0]
        for name in sorted(files):
            if name.endswith(SOURCES):
                problems += check_file(src, os.path.join(root, name), folder, layers)
    for problem in problems:
        print(problem)
    if problems:
        print(f"forbidden includes: {len(problems)} (allowed edges: {layers_path})")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
