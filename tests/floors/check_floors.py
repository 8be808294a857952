#!/usr/bin/env python3
"""The floors hold: the codecs, the fuzz targets and the image host carry none of the
window's dialog code or the settings store, the command line links no Qt GUI library at all,
and no source under insert/ or intake/ includes a widget header, directly or through one of
our headers."""
import argparse
import os
import re
import subprocess
import sys

# Symbols of the program's dialog edge and of the settings store.
FORBIDDEN_CODE = [
    r"lq::settings::",
    r"\bQSettings\b",
    r"lq::Platform\b",
    r"lq::platform\(",
    r"lq::DesktopPlatform",
    r"lq::CommonDialog",
    r"lq::ShowErrorReport",
    r"lq::message\(",
]
WIDGET_CLASSES = r"\b(QWidget|QDialog|QMessageBox|QFileDialog|QInputDialog|QApplication)\b"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def symbols(path, undefined_only=False):
    args = ["nm", "-C"] + (["--undefined-only"] if undefined_only else []) + [path]
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def needed(path):
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def check_binary(label, path, widgets_allowed, failures):
    text = symbols(path)
    for pattern in FORBIDDEN_CODE:
        found = sorted({line.split(" ", 2)[-1] for line in text.splitlines() if re.search(pattern, line)})
        if found:
            failures.append(f"{label} carries {pattern}: {found[:3]}")
    if not widgets_allowed:
        if re.search(WIDGET_CLASSES, symbols(path, undefined_only=True)):
            failures.append(f"{label} refers to Qt Widgets classes")
        if not path.endswith(".a") and any("Qt6Widgets" in lib for lib in needed(path)):
            failures.append(f"{label} links libQt6Widgets")


def widget_includes(source, widgets_dir, path, seen):
    """The widget headers path includes, following our own headers."""
    if path in seen:
        return []
    seen.add(path)
    found = []
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for kind, name in INCLUDE.findall(text):
        if kind == "<":
            base = name.split("/")[-1]
            if name.startswith("QtWidgets/") or os.path.exists(os.path.join(widgets_dir, base)):
                found.append(f"{os.path.relpath(path, source)} includes <{name}>")
        else:
            ours = os.path.join(source, name)
            if not os.path.exists(ours):
                ours = os.path.join(os.path.dirname(path), name)
            if os.path.exists(ours):
                found += widget_includes(source, widgets_dir, ours, seen)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--widgets-include", required=True)
    parser.add_argument("--formats", required=True, help="the codec library")
    parser.add_argument("--fuzz", action="append", default=[], help="a fuzz target's driver")
    parser.add_argument("--host", required=True, help="layerquill-canvas")
    parser.add_argument("--cli", required=True, help="layerquill-stack")
    args = parser.parse_args()

    failures = []
    check_binary("the codec library", args.formats, False, failures)
    for fuzz in args.fuzz:
        check_binary(os.path.basename(fuzz), fuzz, False, failures)
    # The host has windows of its own; it must not carry the program's dialogs or settings.
    check_binary("layerquill-canvas", args.host, True, failures)
    check_binary("layerquill-stack", args.cli, False, failures)
    gui = [lib for lib in needed(args.cli) if re.match(r"libQt6(Gui|Widgets)", lib)]
    if gui:
        failures.append(f"layerquill-stack links {gui}: it must run where no display libraries are")

    for folder in ("insert", "intake"):
        root = os.path.join(args.source, folder)
        for name in sorted(os.listdir(root)):
            if name.endswith((".cpp", ".h")):
                found = widget_includes(args.source, args.widgets_include, os.path.join(root, name), set())
                failures += [f"{folder}/{name}: {what}" for what in found]

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("the floors hold")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
