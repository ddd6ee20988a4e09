#!/usr/bin/env bash
# Runs one pass of the suite with ctest and sums it up:
#   scripts/ctest-pass.sh NAME BUILD_DIR [CTEST_ARGS...]
# A failing test gets one rerun, no more; the closing line names every test
# that passed only on its rerun, so a flaky test is seen, not hidden. Counts
# are of single tests: a unit-test suite (one ctest test) counts its gtest
# tests from the results it writes to BUILD_DIR/gtest-results. The line is
# also appended to the file $QUOR_SUMMARY when that is set, for
# scripts/test.sh to repeat at the end. The exit code is ctest's.
set -uo pipefail
name="${1:?usage: ctest-pass.sh NAME BUILD_DIR [CTEST_ARGS...]}"
dir="$(cd "${2:?usage: ctest-pass.sh NAME BUILD_DIR [CTEST_ARGS...]}" && pwd)"
shift 2
log="$dir/ctest-$name.log"
junit="$dir/ctest-$name.xml"
rm -rf "$junit" "$dir/gtest-results"
(cd "$dir" && ctest --output-on-failure --repeat until-pass:2 --output-junit "$junit" "$@") 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
line=$(python3 - "$name" "$log" "$junit" "$dir/gtest-results" <<'PY'
import os, re, sys, xml.etree.ElementTree as ET
name, log, junit, results = sys.argv[1:]
# ctest prints one result line per try, so a test that failed and then
# passed has both; a suite's output, printed when it fails, names its
# failed gtest tests.
tried, gtried = set(), set()
for l in open(log, errors="replace"):
    m = re.search(r"Test +#\d+: (\S+) \.+[^*]*\*\*\*(?!Skipped|Not Run|Disabled)", l)
    if m:
        tried.add(m.group(1))
    m = re.match(r"\[  FAILED  \] (\S+) \(\d+ ms\)", l)
    if m:
        gtried.add(m.group(1))
passed, failed, skipped, rerun = [], [], [], []
try:
    cases = list(ET.parse(junit).getroot().iter("testcase"))
except (OSError, ET.ParseError):
    cases = []
for c in cases:
    test, st = c.get("name"), c.get("status")
    sk = c.find("skipped")
    why = sk.get("message", "") if sk is not None else ""
    xml = os.path.join(results, test.replace("/", "_") + ".xml")
    if ":" in test and os.path.exists(xml):
        try:
            gcases = list(ET.parse(xml).getroot().iter("testcase"))
        except ET.ParseError:
            gcases = []
        gfailed, grerun = False, False
        for g in gcases:
            full = g.get("classname") + "." + g.get("name")
            if g.find("failure") is not None:
                failed.append(full)
                gfailed = True
            elif g.get("result") == "skipped" or g.find("skipped") is not None:
                skipped.append(full)
            else:
                passed.append(full)
                if full in gtried:
                    rerun.append(full)
                    grerun = True
        if st != "run" and not gfailed:
            failed.append(test + " (the process failed after its tests: a sanitizer report, a leak?)")
        elif st == "run" and test in tried and not grerun:
            rerun.append(test + " (ended early on its first try)")
    elif st == "run":
        passed.append(test)
        if test in tried:
            rerun.append(test)
    elif st == "disabled" or (st == "notrun" and why.startswith("SKIP_")):
        skipped.append(test)
    else:
        # Failed, ended before writing its results, or not run at all (no
        # executable): a failure.
        failed.append(test)
out = "%s pass: %d passed, %d failed, %d skipped" % (name, len(passed), len(failed), len(skipped))
out += "; passed only on rerun: " + (", ".join(sorted(rerun)) if rerun else "none")
if failed:
    out += "; failed: " + ", ".join(sorted(failed))
if skipped:
    out += "; skipped: " + ", ".join(sorted(skipped))
if not cases:
    out += " (no test results: see %s)" % log
print(out)
PY
)
echo "$line"
[ -n "${QUOR_SUMMARY:-}" ] && echo "$line" >>"$QUOR_SUMMARY"
exit "$rc"
