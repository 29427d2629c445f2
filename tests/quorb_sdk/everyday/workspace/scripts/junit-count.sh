#!/bin/sh
# Counts the test cases and failures in the JUnit reports under build/.
set -eu
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
find build -name 'TEST-*.xml' 2>/dev/null | sort > "$tmp" || true
cases=0
failures=0
while read -r report; do
  n=$(grep -o '<testcase ' "$report" | wc -l)
  f=$(grep -o '<failure' "$report" | wc -l)
  cases=$((cases + n))
  failures=$((failures + f))
done < "$tmp"
echo "$cases cases, $failures failures"
