#!/usr/bin/env bash
# Runs one pass of the suite with ctest and sums it up:
#   scripts/ctest-pass.sh NAME BUILD_DIR [CTEST_ARGS...]
# A failing test gets one rerun, no more; the closing line names every test
# that passed only on its rerun, so a flaky test is seen, not hidden. The
# line (passed, failed and skipped counts) is also appended to the file
# $QUOR_SUMMARY when that is set, for scripts/test.sh to repeat at the end.
# The exit code is ctest's.
set -uo pipefail
name="${1:?usage: ctest-pass.sh NAME BUILD_DIR [CTEST_ARGS...]}"
dir="$(cd "${2:?usage: ctest-pass.sh NAME BUILD_DIR [CTEST_ARGS...]}" && pwd)"
shift 2
log="$dir/ctest-$name.log"
junit="$dir/ctest-$name.xml"
rm -f "$junit"
(cd "$dir" && ctest --output-on-failure --repeat until-pass:2 --output-junit "$junit" "$@") 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
line=$(python3 - "$name" "$log" "$junit" <<'PY'
import re, sys, xml.etree.ElementTree as ET
name, log, junit = sys.argv[1:]
# ctest prints one result line per try: a test that failed once and then
# passed has both.
tried = set()
for l in open(log, errors="replace"):
    m = re.search(r"Test +#\d+: (\S+) \.+\s*\*\*\*(?!Skipped|Not Run|Disabled)", l)
    if m:
        tried.add(m.group(1))
passed, failed, skipped = [], [], []
try:
    cases = ET.parse(junit).getroot().iter("testcase")
except (OSError, ET.ParseError):
    cases = []
for c in cases:
    st = c.get("status")
    sk = c.find("skipped")
    why = sk.get("message", "") if sk is not None else ""
    if st == "run":
        passed.append(c.get("name"))
    elif st == "disabled" or (st == "notrun" and why.startswith("SKIP_")):
        skipped.append(c.get("name"))
    else:
        # Failed, or not run for another reason (no executable): a failure.
        failed.append(c.get("name"))
rerun = sorted(t for t in passed if t in tried)
out = "%s pass: %d passed, %d failed, %d skipped" % (name, len(passed), len(failed), len(skipped))
out += "; passed only on rerun: " + (", ".join(rerun) if rerun else "none")
if failed:
    out += "; failed: " + ", ".join(sorted(failed))
if skipped:
    out += "; skipped: " + ", ".join(sorted(skipped))
if not passed and not failed and not skipped:
    out += " (no test results: see %s)" % log
print(out)
PY
)
echo "$line"
[ -n "${QUOR_SUMMARY:-}" ] && echo "$line" >>"$QUOR_SUMMARY"
exit "$rc"
