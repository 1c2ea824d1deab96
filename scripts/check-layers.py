#!/usr/bin/env python3
"""Checks that includes only look down the layers.

    scripts/check-layers.py [ROOT]     (default: the project this script is in)

Every quoted include of a file under src/ and sim/ is resolved to the folder
it names, and that folder must lie below the including file's folder in the
table below; an include that runs upward or sideways fails the check. The
Qt-free layers and the command line may not include Qt headers at all.

Exit status: 0 clean, 1 a finding (each printed as FILE:LINE: why), 2 usage.
"""
import os
import re
import sys

# Layer levels, lowest first. A folder may include its own files and any
# folder of a lower level; never one of its own level (sideways) or above.
LEVELS = {
    "support": 0,
    "platform": 1,
    "package": 1,
    "device": 2,
    "net": 2,
    "sim": 2,
    "appcore": 3,
    "widgets": 4,
    "dialogs": 5,
    "app": 6,
    "cli": 6,
}
# The command line stands beside the window: it uses the core and below, never Qt.
FORBIDDEN = {"cli": {"widgets", "dialogs", "app"}}
QT_FREE = {"support", "platform", "package", "device", "net", "sim", "appcore", "cli"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
QT_HEADER = re.compile(r"^(Q[A-Za-z]|Qt[A-Za-z]*/)")


def folder_of(root, path):
    """The layer a file belongs to, or None for files outside the layers."""
    rel = os.path.relpath(path, root).split(os.sep)
    if rel[0] == "sim":
        return "sim"
    if rel[0] == "src" and len(rel) > 2 and rel[1] in LEVELS:
        return rel[1]
    return None


def resolve(root, including, name):
    """The layer a quoted include names: by its first folder, else the file it finds."""
    first = name.split("/")[0]
    if "/" in name and first in LEVELS and os.path.exists(os.path.join(root, "src", name)):
        return first
    for base in (os.path.dirname(including), os.path.join(root, "sim"), os.path.join(root, "src")):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.exists(candidate):
            return folder_of(root, candidate)
    return None


def check(root):
    findings = []
    for top in ("src", "sim"):
        for directory, _, files in os.walk(os.path.join(root, top)):
            for file in sorted(files):
                if not file.endswith((".h", ".hpp", ".cpp", ".cc", ".c")):
                    continue
                path = os.path.join(directory, file)
                layer = folder_of(root, path)
                if layer is None:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    lines = f.readlines()
                for number, line in enumerate(lines, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    where = f"{os.path.relpath(path, root)}:{number}"
                    if m.group(1) == "<":
                        if layer in QT_FREE and QT_HEADER.match(m.group(2)):
                            findings.append(f"{where}: {layer} is Qt-free but includes <{m.group(2)}>")
                        continue
                    target = resolve(root, path, m.group(2))
                    if target is None or target == layer:
                        continue
                    if target in FORBIDDEN.get(layer, set()):
                        findings.append(f'{where}: {layer} may not include "{m.group(2)}" ({target})')
                    elif LEVELS[target] >= LEVELS[layer]:
                        way = "upward" if LEVELS[target] > LEVELS[layer] else "sideways"
                        findings.append(
                            f'{where}: {layer} includes "{m.group(2)}" ({target}), {way}')
    return findings


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1] in ("-h", "--help")):
        print(__doc__.strip())
        return 0 if len(argv) == 2 else 2
    root = os.path.abspath(argv[1] if len(argv) == 2 else
                           os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    if not os.path.isdir(os.path.join(root, "src")):
        print(f"check-layers: no src folder under {root}", file=sys.stderr)
        return 2
    findings = check(root)
    for finding in findings:
        print(finding)
    if findings:
        print(f"check-layers: {len(findings)} include(s) against the layering "
              "(support <- platform, package <- device, net, sim <- appcore <- widgets "
              "<- dialogs <- app; cli beside app)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
