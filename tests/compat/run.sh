#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the applications' tests in stable/ (see README.md) against today's
# doubles from the build tree: the C test (built by CMake from the fixture,
# its slow case left out), the Python test on the python-dbusmock template,
# the shell's gdbus calls and GJS; then holds every snippet of the page of
# that release to a line of those tests, so that the page's snippets run too.
#
# Usage: run.sh SOURCE_DIR BUILD_DIR STAND_IN APP_TEST
set -eu
src=$1 build=$2 stand_in=$3 app_test=$4
fixtures=$src/tests/compat/stable
template=$src/testkit/virtualinput.py
xml=$src/testkit/com.tolm.VirtualInputStandIn.Control.xml
work=$(mktemp -d "${TMPDIR:-/tmp}/virtual-input-compat-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
failed=0

# The wrapper by its installed name; the build's typelib and library; the
# system's Python, which has gi, for the shell test's "python3".
mkdir "$work/bin"
ln -s "$src/testkit/with-stand-in.sh" "$work/bin/virtual-input-with-stand-in"
ln -s /usr/bin/python3 "$work/bin/python3"
PATH=$work/bin:$PATH
GI_TYPELIB_PATH=$build LD_LIBRARY_PATH=$build PYTHONDONTWRITEBYTECODE=1
export PATH GI_TYPELIB_PATH LD_LIBRARY_PATH PYTHONDONTWRITEBYTECODE

# A fixture with the installed paths it names made the build's.
fixture() (
    sed -e "s|/usr/libexec/virtualinput/virtual-input-stand-in|$stand_in|g" \
        -e "s|/usr/share/dbus-1/interfaces/com.tolm.VirtualInputStandIn.Control.xml|$xml|g" \
        -e "s|/usr/share/python-dbusmock/templates/virtualinput.py|$template|g" \
        "$fixtures/$1" > "$work/$1"
    printf '%s\n' "$work/$1"
)

# Fails if the test does; the caller counts.
example() (
    name=$1
    shift
    if (cd "$work" && "$@") > "$work/$name.log" 2>&1; then
        echo "ok: $name"
    else
        sed "s/^/    /" "$work/$name.log"
        echo "FAIL: $name"
        return 1
    fi
)

example "app-test.c" virtual-input-with-stand-in "$stand_in" "$app_test" || failed=$((failed + 1))
if /usr/bin/python3 -c 'import dbusmock' 2> /dev/null; then
    example "test_app_with_dbusmock.py" /usr/bin/python3 "$(fixture test_app_with_dbusmock.py)" -v ||
        failed=$((failed + 1))
else
    echo "skipped: test_app_with_dbusmock.py needs python3-dbusmock"
fi
example "steer-stand-in.sh" sh "$(fixture steer-stand-in.sh)" || failed=$((failed + 1))
if command -v gjs > /dev/null; then
    example "app-test.js" virtual-input-with-stand-in "$stand_in" gjs "$(fixture app-test.js)" ||
        failed=$((failed + 1))
else
    echo "skipped: app-test.js needs gjs"
fi
example "the page's snippets" /usr/bin/python3 - "$fixtures" <<'PY' || failed=$((failed + 1))
import pathlib, re, sys
fixtures = pathlib.Path(sys.argv[1])
tests = "\n".join(" ".join(line.split()) for f in sorted(fixtures.iterdir()) if f.name != "testing.md"
                  for line in f.read_text().splitlines())
# The tests name the template by a constant of that path, and a snippet may
# end a call that a test goes on with.
path = '"/usr/share/python-dbusmock/templates/virtualinput.py"'
tests = tests.replace("TEMPLATE", path)
page = (fixtures / "testing.md").read_text().replace("TEMPLATE", path)
blocks = re.findall(r"```(c|python|js|vala|sh)\n(.*?)```", page, re.S)
missing = [line for language, block in blocks for line in block.splitlines()
           # The shell blocks that steer the stand-in; the others build or start it.
           if (language != "sh" or block.startswith("control()")) and line.strip()
           and " ".join(line.split()).rstrip(")") not in tests]
for line in missing:
    print(f"a snippet's line is in no test: {line}")
checked = sum(1 for language, block in blocks if language != "sh" or block.startswith("control()"))
print(f"{checked} snippets checked")
sys.exit(1 if missing or checked < 6 else 0)
PY

[ "$failed" = 0 ] || { echo "$failed of the stable release's tests failed"; exit 1; }
echo "every test of the stable release passed"
