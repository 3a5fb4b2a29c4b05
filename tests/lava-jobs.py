#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The LAVA jobs of tests/device/lava, with LAVA's own schema checks: the
real board's template, the emulated device's job as lava.py renders it, and
the test definition. And lava.py's reading of lava-run's log, whose exit
status says nothing of the cases: a table of logs and what they must give.

Usage: lava-jobs.py SOURCE_DIR
"""

import os
import re
import subprocess
import sys
import tempfile

try:
    import yaml
    from lava_common.schemas import validate
    from lava_common.schemas.test.testdef import validate as validate_testdef
except ImportError as error:
    print("SKIP: %s (lava-dispatcher)" % error)
    sys.exit(77)

lava = os.path.join(sys.argv[1], "tests", "device", "lava")
failures = 0


def fail(what):
    global failures
    failures += 1
    print("FAIL: " + what)


def valid(name, job):
    try:
        validate(job, strict=True)
    except Exception as error:  # voluptuous's Invalid and its kin
        fail("%s: %s" % (name, error))


with open(os.path.join(lava, "board.yaml")) as f:
    valid("board.yaml", yaml.safe_load(f))
with open(os.path.join(lava, "virtualinput-device.yaml")) as f:
    definition = yaml.safe_load(f)
try:
    validate_testdef(definition)
except Exception as error:
    fail("virtualinput-device.yaml: %s" % error)

rendered = subprocess.run(
    ["/usr/bin/python3", os.path.join(lava, "lava.py"), "job", "BUS=dbus-broker", "STEPS=bus",
     "REQUIRE_BTI_PAC=1", "CPU=max", "KERNEL=/k", "INITRD=/i.gz", "JOB=/j.tar", "ROOTFS=/r.qcow2"],
    check=True, capture_output=True, text=True).stdout
if re.search(r"@[A-Z_]+@", rendered):
    fail("the emulated job keeps a placeholder: %s" % re.findall(r"@[A-Z_]+@", rendered))
job = yaml.safe_load(rendered)
valid("the emulated device's job", job)
tests = [a["test"] for a in job["actions"] if "test" in a]
inline = tests[0]["definitions"][0].get("repository", {}) if tests else {}
if inline.get("run") != definition["run"] or inline.get("params", {}).get("STEPS") != "bus":
    fail("the emulated job does not hold virtualinput-device.yaml inline, with STEPS=bus")
# A schema check that takes anything checks nothing.
broken = yaml.safe_load(rendered)
del broken["actions"][0]["deploy"]["images"]["kernel"]["url"]
try:
    validate(broken, strict=True)
    fail("a job whose kernel has no URL validates")
except Exception:
    pass


def line(case, result, definition="0_virtualinput-device", extra=""):
    return ('{"dt": "2026-01-01T00:00:00", "lvl": "results", "msg": {"case": "%s", "definition": "%s", '
            '"endtc": ! "9", "measurement": ! "3.0", "result": "%s", "units": "seconds"%s}}\n'
            % (case, definition, result, extra))


complete = line("failed-steps", "pass") + line("job", "pass", "lava")
# (log, expected cases, status, what the output must say)
logs = [
    (line("install", "pass") + complete, [], 0, "lava: pass install 3.0 seconds"),
    (line("install", "pass") + line("guarded", "skip") + complete, [], 0, "lava: skip guarded"),
    (line("install", "fail") + complete, [], 1, "did not pass: install"),
    (line("install", "pass") + line("job", "pass", "lava"), [], 1, "no result for failed-steps"),
    (line("install", "pass") + line("failed-steps", "pass") + line("job", "fail", "lava", ', "error_msg": "boot timed out"'),
     [], 1, "lava: fail lava/job: boot timed out"),
    (line("install", "pass") + complete, ["install", "restarts"], 1, "no result for restarts"),
    ('{"lvl": "target", "msg": "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=x RESULT=fail>"}\nnot a record\n' + complete,
     [], 0, "lava: pass failed-steps"),
    ("", [], 1, "the job did not complete (no result)"),
    ('{"lvl": "target", "msg": "FAIL policy: served"}\n{"lvl": "target", "msg": "    outsider: served"}\n'
     + line("policy", "fail") + complete, [], 1, "    outsider: served"),
]
with tempfile.TemporaryDirectory() as tmp:
    log = os.path.join(tmp, "lava.log")
    for text, expected, status, says in logs:
        with open(log, "w") as f:
            f.write(text)
        run = subprocess.run(["/usr/bin/python3", os.path.join(lava, "lava.py"), "results", log] + expected,
                             capture_output=True, text=True)
        output = run.stdout + run.stderr
        if run.returncode != status or says not in output:
            fail("results of %r: status %d (wanted %d), output %r (wanted %r)"
                 % (text[:80], run.returncode, status, output, says))

print("lava-jobs.py: %s" % ("ok" if failures == 0 else "%d check(s) failed" % failures))
sys.exit(1 if failures else 0)
