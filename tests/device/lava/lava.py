#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The emulated device's LAVA job, for tests/device/lava/run.sh.

  lava.py device TEMPLATES JOB            the device dictionary, rendered
                                          with LAVA's device types and the
                                          job's context
  lava.py job KEY=VALUE...                the job, its test definition inline
  lava.py results LOG [EXPECTED...]       the cases in lava-run's log

lava-run exits 0, and its result.yaml says pass, whatever the test cases
did: the cases are only in its log, a mapping per line whose "lvl" is
"results". `results` prints them and fails unless every case passed or was
skipped, the job and the test definition completed, guest.sh's last case
(failed-steps) came, and so did each EXPECTED case.
"""

import json
import os
import sys

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))


def device(templates, job_file):
    import jinja2

    with open(job_file) as f:
        context = yaml.safe_load(f).get("context", {})
    env = jinja2.Environment(loader=jinja2.FileSystemLoader([HERE, templates]), autoescape=False)
    sys.stdout.write(env.get_template("emulated-device.jinja2").render(**context))


def job(pairs):
    values = dict(pair.split("=", 1) for pair in pairs)
    with open(os.path.join(HERE, "emulated-device.yaml")) as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace("@%s@" % key, value)
    data = yaml.safe_load(text)
    with open(os.path.join(HERE, "virtualinput-device.yaml")) as f:
        definition = yaml.safe_load(f)
    # (An inline definition takes no parameters: its own params hold them.)
    definition["params"].update(STEPS=values["STEPS"], REQUIRE_BTI_PAC=values["REQUIRE_BTI_PAC"])
    for action in data["actions"]:
        if "test" in action:
            action["test"]["definitions"] = [
                {
                    "from": "inline",
                    "name": "virtualinput-device",
                    "path": "inline/virtualinput-device.yaml",
                    "repository": definition,
                }
            ]
    yaml.safe_dump(data, sys.stdout, sort_keys=False)


def results(log, expected):
    cases = []
    # The console's lines of each failed step (guest.sh prints its output
    # indented after its FAIL line), and the last of them all.
    console, failed_output, in_failure = [], [], False
    with open(log, errors="replace") as f:
        for line in f:
            line = line.strip()
            try:
                entry = yaml.safe_load(line)
            except yaml.YAMLError:
                continue
            if isinstance(entry, dict) and entry.get("lvl") == "target" and isinstance(entry.get("msg"), str):
                text = entry["msg"]
                console = (console + [text])[-30:]
                if text.startswith("FAIL "):
                    in_failure = True
                    failed_output.append(text)
                elif in_failure and text.startswith("    ") and len(failed_output) < 200:
                    failed_output.append(text)
                else:
                    in_failure = False
            if not isinstance(entry, dict) or entry.get("lvl") != "results":
                continue
            msg = entry.get("msg")
            if isinstance(msg, dict) and "case" in msg:
                cases.append(msg)
    failed = []
    seen = set()
    for case in cases:
        name, definition, result = case.get("case"), case.get("definition"), case.get("result")
        measurement = ""
        if "measurement" in case:
            measurement = " %s %s" % (case["measurement"], case.get("units", ""))
        if definition != "lava":
            seen.add(name)
            print("lava: %s %s%s" % (result, name, measurement))
        elif result != "pass":
            # LAVA's own actions, which record pass when they complete.
            print("lava: %s %s/%s: %s" % (result, definition, name, case.get("error_msg", "").strip()))
        if result not in ("pass", "skip"):
            failed.append(name)
    lava = {c.get("case"): c.get("result") for c in cases if c.get("definition") == "lava"}
    problems = []
    if failed:
        problems.append("%d case(s) did not pass: %s" % (len(failed), ", ".join(failed)))
    if lava.get("job") != "pass":
        problems.append("the job did not complete (%s)" % lava.get("job", "no result"))
    missing = [name for name in ["failed-steps"] + expected if name not in seen]
    if missing:
        problems.append("no result for %s" % ", ".join(missing))
    if problems:
        if failed_output:
            print("lava: the failed steps' output on the console:", file=sys.stderr)
            print("\n".join(failed_output), file=sys.stderr)
        elif console:
            print("lava: the console's last lines:", file=sys.stderr)
            print("\n".join(console), file=sys.stderr)
    for problem in problems:
        print("lava: " + problem, file=sys.stderr)
    return 1 if problems else 0


def main(argv):
    if len(argv) == 4 and argv[1] == "device":
        device(argv[2], argv[3])
        return 0
    if len(argv) >= 2 and argv[1] == "job":
        job(argv[2:])
        return 0
    if len(argv) >= 3 and argv[1] == "results":
        return results(argv[2], argv[3:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
