#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Matches an install tree against a Yocto recipe's FILES patterns, as
bitbake's packaging does: a pattern names a file, or a directory and all
beneath it, and may hold shell wildcards. Every installed file must fall in
exactly one package, and every package's patterns that the build asks for
must match something.
Usage: check-recipe-files.py RECIPE STAGE [PACKAGE_WITH_NOTHING...]"""
import fnmatch
import os
import re
import sys

recipe, stage, *may_be_empty = sys.argv[1:]
dirs = {"prefix": "/usr", "exec_prefix": "/usr", "bindir": "/usr/bin", "libdir": "/usr/lib",
        "libexecdir": "/usr/libexec", "includedir": "/usr/include", "datadir": "/usr/share",
        "PN": "libvirtualinput"}


def expand(text):
    return re.sub(r"\$\{(\w+)\}", lambda m: dirs[m.group(1)], text)


packages = {}
for line in open(recipe):
    m = re.match(r'^FILES:(\$\{PN\}[\w-]*) = "(.*)"$', line.strip())
    if m:
        packages[expand(m.group(1))] = expand(m.group(2)).split()
if not packages:
    sys.exit(f"FAIL: no FILES in {recipe}")


def matches(pattern, path):
    return path == pattern or path.startswith(pattern.rstrip("/") + "/") or fnmatch.fnmatch(path, pattern)


failures = 0
used = {name: False for name in packages}
for root, _, names in os.walk(stage):
    for name in names:
        path = "/" + os.path.relpath(os.path.join(root, name), stage)
        owners = [pkg for pkg, patterns in packages.items() if any(matches(p, path) for p in patterns)]
        if len(owners) != 1:
            print(f"FAIL: {path} is in {len(owners)} packages: {' '.join(owners) or 'none'}")
            failures += 1
        else:
            used[owners[0]] = True
            print(f"ok: {path} in {owners[0]}")
for pkg, was_used in used.items():
    if not was_used and pkg not in may_be_empty:
        print(f"FAIL: {pkg}'s patterns match nothing installed")
        failures += 1
sys.exit(1 if failures else 0)
