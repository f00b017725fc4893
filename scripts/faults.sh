#!/usr/bin/env bash
# Runs the fault tests a number of rounds and tabulates what they measured:
#
#   scripts/faults.sh [rounds]   (default 1)
#
# Each round runs the client library's fault tests against a server on
# loopback (ClientFaults*) and, as root, the fault tests of a server group on
# the namespace test bed (GroupFaults*) and those of its replicated books
# (ReplicaTest.*; the bed needs root, so without it those parts are
# skipped). Builds what is out of date first. The output and the XML results
# of every run are kept in build/faults/; the first table lists, per round
# and scenario, the tokens lost, the double grants and the seconds until
# every holder was served again, the second every figure the replicated
# books' tests recorded (seconds until a newcomer is served, the longest
# pause of grants, seconds until a copy caught up...), as the tests
# recorded them.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds="${1:-1}"
if ! [[ "$rounds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [rounds]" >&2
  exit 2
fi

out=build/faults
rm -rf "$out"
mkdir -p "$out"
[ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if ! cmake --build build -j"$(nproc)" --target client_tests redundancy_bed_tests \
    >"$out/build.log" 2>&1; then
  cat "$out/build.log" >&2
  exit 1
fi

parts=(client)
if [ "$(id -u)" -eq 0 ]; then
  parts+=(bed replica)
  trap 'bash scripts/netbed.sh down' EXIT
else
  echo "faults: not root: the bed tests (network namespaces) are skipped" >&2
fi

failed=0
for round in $(seq 1 "$rounds"); do
  for part in "${parts[@]}"; do
    case "$part" in
      client) cmd=(build/tests/client_tests --gtest_filter='ClientFaults*:*/ClientFaults*') ;;
      bed) cmd=(build/tests/redundancy_bed_tests --gtest_filter='GroupFaults*') ;;
      replica) cmd=(build/tests/redundancy_bed_tests --gtest_filter='ReplicaTest.*') ;;
    esac
    run="$out/$round-$part"
    if "${cmd[@]}" --gtest_output="xml:$run.xml" >"$run.log" 2>&1; then
      echo "round $round, $part: passed"
    else
      echo "round $round, $part: FAILED (see $run.log)"
      failed=1
    fi
  done
done

python3 - "$out" <<'EOF'
import glob, os, re, sys
import xml.etree.ElementTree as ET

metrics = ["tokens_lost", "double_grants", "seconds_until_served"]
pattern = re.compile(r"^(?:(.*)_)?(" + "|".join(metrics) + r")$")
rows, figures = [], []
# Attributes every test case has: not figures.
case_attributes = {"name", "file", "line", "status", "result", "time", "timestamp", "classname"}
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.xml")),
                   key=lambda p: (int(os.path.basename(p).split("-")[0]), p)):
    round_no = os.path.basename(path).split("-")[0]
    try:
        cases = list(ET.parse(path).iter("testcase"))
    except ET.ParseError:
        cases = []
        print("faults: unreadable results in " + path, file=sys.stderr)
    for case in cases:
        if case.get("result", "completed") != "completed":
            continue
        props = {p.get("name"): p.get("value") for p in case.iter("property")}
        if not props:  # older GoogleTest: properties as attributes
            props = {k: v for k, v in case.attrib.items() if k not in case_attributes}
        result = "FAILED" if case.find("failure") is not None else "ok"
        if case.get("classname") == "ReplicaTest":
            for name, value in sorted(props.items()) or [("-", "-")]:
                figures.append([round_no, case.get("name"), name, value, result])
            continue
        scenarios = {}
        for name, value in props.items():
            m = pattern.match(name)
            if m:
                scenarios.setdefault(m.group(1) or "", {})[m.group(2)] = value
        base = case.get("classname") + "." + case.get("name")
        for prefix, values in sorted(scenarios.items()) or [("", {})]:
            label = base + ("/" + prefix if prefix else "")
            rows.append([round_no, label] + [values.get(k, "-") for k in metrics] + [result])

def table(head, body):
    widths = [max(len(str(r[i])) for r in body + [head]) for i in range(len(head))]
    for r in [head] + body:
        print(" | ".join(str(v).ljust(w) for v, w in zip(r, widths)).rstrip())

table(["round", "scenario", "tokens lost", "double grants", "seconds until served", "result"], rows)
if figures:
    print()
    table(["round", "replicated books", "figure", "value", "result"], figures)
EOF
exit "$failed"
