#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Prints the CMake options a recipe passes, worked out as its image builder
does, for the settings given as NAME=VALUE.

Yocto: EXTRA_OECMAKE and then PACKAGECONFIG_CONFARGS (each PACKAGECONFIG
flag in name order, its first field if PACKAGECONFIG names it, else its
second), as cmake.bbclass and base.bbclass put them together; inline Python
(${@...}) is evaluated with bitbake's bb.utils.contains, over the settings
(GI_DATA_ENABLED, PTEST_ENABLED, BBFILE_COLLECTIONS) and the recipe's own
variables. Anything else the recipe might do is refused, not guessed.
Buildroot: LIBVIRTUALINPUT_CONF_OPTS as make reads the .mk, with the
settings (BR2_PACKAGE_GOBJECT_INTROSPECTION=y) on its command line.

Usage: recipe-options.py yocto RECIPE [NAME=VALUE...]
       recipe-options.py buildroot MK [NAME=VALUE...]"""
import re
import subprocess
import sys

kind, recipe, *settings = sys.argv[1:]
values = dict(s.split("=", 1) for s in settings)


def buildroot():
    rule = "print-options:\n\t@echo $(LIBVIRTUALINPUT_CONF_OPTS)\n"
    # cmake-package empty: the .mk's variables alone, no Buildroot around it.
    out = subprocess.run(["make", "-s", "--no-print-directory", "-f", recipe, "-f", "-", "cmake-package=",
                          *settings, "print-options"], input=rule, text=True, capture_output=True, check=True)
    return out.stdout.split()


class Data:
    """What inline Python sees as d: the settings, then the recipe's own."""

    def __init__(self, variables):
        self.variables = variables

    def getVar(self, name, expand=True):
        if name in values:
            return values[name]
        if name in self.variables:
            return expand_text(self.variables[name], self)
        sys.exit(f"recipe-options.py: {recipe} reads {name}, which is not given")


def contains(variable, checkvalues, truevalue, falsevalue, d):
    # bitbake's bb.utils.contains.
    val = d.getVar(variable)
    if not val:
        return falsevalue
    val = set(val.split())
    checkvalues = set(checkvalues.split()) if isinstance(checkvalues, str) else set(checkvalues)
    return truevalue if checkvalues.issubset(val) else falsevalue


class Utils:
    contains = staticmethod(contains)


class Bb:
    utils = Utils


def expand_text(text, d):
    # Innermost first: ${@...} holds no braces of its own in these recipes.
    while True:
        m = re.search(r"\$\{@([^{}]*)\}", text)
        if not m:
            break
        text = text[:m.start()] + str(eval(m.group(1), {"bb": Bb, "d": d})) + text[m.end():]
    if "${" in text:
        sys.exit(f"recipe-options.py: cannot expand '{text}' in {recipe}")
    return text


def yocto():
    text = open(recipe).read().replace("\\\n", " ")
    variables, flags = {}, {}
    for line in text.splitlines():
        m = re.match(r'^(EXTRA_OECMAKE|PACKAGECONFIG)(\[(\w[\w-]*)\])?\s*(\?\?=|\?=|=|\+=)\s*"(.*)"\s*$', line)
        if not m:
            if re.match(r"^(EXTRA_OECMAKE|PACKAGECONFIG)\b", line):
                sys.exit(f"recipe-options.py: cannot read '{line}' in {recipe}")
            continue
        name, _, flag, op, value = m.groups()
        if flag:
            flags[flag] = value
        elif op == "+=":
            variables[name] = variables.get(name, "") + " " + value
        elif op == "=" or name not in variables:
            variables[name] = value
    d = Data(variables)
    options = d.getVar("EXTRA_OECMAKE").split()
    enabled = (d.getVar("PACKAGECONFIG") or "").split() if "PACKAGECONFIG" in variables else []
    for flag, value in sorted(flags.items()):
        fields = value.split(",")
        chosen = fields[0] if flag in enabled else (fields[1] if len(fields) > 1 else "")
        options += expand_text(chosen, d).split()
    return options


print(" ".join(yocto() if kind == "yocto" else buildroot()))
