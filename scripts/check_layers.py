#!/usr/bin/env python3
"""Checks that the layers point one way: every project #include of a source file names a
directory its own directory may use. Prints one line per include that breaks the rule and
exits 1 when there is one, else prints nothing and exits 0.

    host/ <- platform/ <- engine/ <- tables/ <- options/ <- interface/, devenv/

interface/ and devenv/ stand side by side: neither includes the other. The driver library
(interface/dll/) includes both and connects the development environment's import flow and
builder window to the interface through the seams interface/ offers.

host/ holds what the driver and the runtime share. The runtime's service declarations in
host/ are for the layers that call the runtime (tables/ and above); the platform and the
engine reach their host only through the engine's own ports. The engine does not use the
platform's host services (OEM text, movable memory).

    scripts/check_layers.py [ROOT]
"""
import os
import re
import sys

# Headers of host/ that declare the runtime's services rather than shared structures.
RUNTIME_SERVICES = {"host/runtime.h", "host/runtime_classes.h", "host/windows.h", "host/program.h"}

# Directory -> the directories its files may include from. "host-abi" is host/ without the
# runtime's service declarations.
ALLOWED = {
    "host": {"host"},
    "platform": {"platform", "host-abi"},
    "engine": {"engine", "platform", "host-abi"},
    "tables": {"tables", "engine", "platform", "host"},
    "options": {"options", "tables", "engine", "platform", "host"},
    "interface": {"interface", "options", "tables", "engine", "platform", "host"},
    "devenv": {"devenv", "options", "tables", "engine", "platform", "host"},
    "interface/dll": {"interface", "devenv", "options", "tables", "engine", "platform", "host"},
    "runtime": {"runtime", "host"},
    "tools/qvl": {"tools", "tables", "engine", "platform", "host"},
    # The engine's fuzz targets use host-abi only; the driver-string target stands on the
    # options layer and the runtime's queues and message boxes.
    "fuzz": {"fuzz", "options", "engine", "platform", "host"},
    "examples": {"examples", "host"},
    "bench": {"bench", "interface", "options", "tables", "engine", "platform", "host"},
}

# Headers a layer may not include although their directory is open to it: the engine works on
# files, locks and clocks, not on the program's OEM text and movable memory.
FORBIDDEN = {
    "engine": {"platform/host_services.h"},
    "fuzz": {"platform/host_services.h"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    for layer in sorted(ALLOWED, key=len, reverse=True):
        if path == layer or path.startswith(layer + "/"):
            return layer
    return None


def allowed(layer, target):
    if target in FORBIDDEN.get(layer, ()):
        return False
    top = target.split("/", 1)[0]
    rules = ALLOWED[layer]
    if top == "host":
        if "host" in rules:
            return True
        return "host-abi" in rules and target not in RUNTIME_SERVICES
    return top in rules


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    broken = []
    for layer in ALLOWED:
        base = os.path.join(root, layer)
        for dirpath, _, files in os.walk(base):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if layer_of(rel) != layer:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or "/" not in m.group(1):
                            continue
                        if not allowed(layer, m.group(1)):
                            broken.append(f"{rel}:{number}: {layer}/ may not include "
                                          f"\"{m.group(1)}\"")
    for line in broken:
        print(line)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
