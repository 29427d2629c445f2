#!/usr/bin/env bash
# Times whole processes of the program against their floors, in one alternating run
# pinned to two cores: `pellumbrix-engine --version`, the front's --version and hook
# program against /bin/true, and `pellumbrix kb search --lexical` over the bundled
# entries against `grep -r -c -i -F` of the same text over the same files. Builds
# nothing: give the front of each build to compare (its engine is the
# `pellumbrix-engine` beside it), each as LABEL=PATH or PATH, e.g. the tree at main
# and this one:
#
#   bench/process_start.sh [--cores 2,3] [--rounds 40] [--runs 3] \
#       before=/elsewhere/build-release/src/pellumbrix/pellumbrix after=build-release/src/pellumbrix/pellumbrix
#
# hyperfine (scripts/setup installs it) times the commands; it runs each command
# --runs times in a row, so the commands take turns over --rounds rounds (each
# round starting at another command), and the medians over all rounds are printed with each command's ratio to its floor. HOME
# is a temporary folder: the first kb search writes the bundled entries there.
set -euo pipefail

cores=2,3
rounds=40
runs=3
fronts=()
labels=()
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *=*) labels+=("${1%%=*}"); fronts+=("$(realpath "${1#*=}")"); shift ;;
    *) labels+=("$1"); fronts+=("$(realpath "$1")"); shift ;;
  esac
done
if [ ${#fronts[@]} -eq 0 ]; then
  echo "usage: bench/process_start.sh [--cores LIST] [--rounds N] [--runs N] FRONT [FRONT...]" >&2
  exit 2
fi
command -v hyperfine >/dev/null || { echo "process_start.sh: hyperfine not found: run scripts/setup" >&2; exit 1; }
command -v taskset >/dev/null || { echo "process_start.sh: taskset not found" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"
query="my git commits disappeared after I checked out a detached HEAD, how do I get them back?"
entries="$HOME/.velquarine/knowledge/entries"

# Each command once, before any timing: every one must work (and the first kb
# search writes the bundled entries).
names=()
commands=()
add() { names+=("$1"); commands+=("$2"); }
add "floor: /bin/true" "/bin/true"
for at in "${!fronts[@]}"; do
  front=${fronts[$at]}
  label=${labels[$at]}
  engine="$(dirname "$front")/pellumbrix-engine"
  [ -x "$front" ] && [ -x "$engine" ] || { echo "process_start.sh: no $front with pellumbrix-engine beside it" >&2; exit 1; }
  "$front" kb search --lexical "$query" >/dev/null
  add "$label: pellumbrix-engine --version" "$engine --version"
  add "$label: pellumbrix --version" "$front --version"
  add "$label: pellumbrix quorb-hook" "$front quorb-hook"
  add "$label: pellumbrix kb search --lexical" "$front kb search --lexical '$query'"
done
[ "$(ls "$entries" | wc -l)" -gt 0 ] || { echo "process_start.sh: no bundled entries in $entries" >&2; exit 1; }
add "floor: grep -r -c -i -F" "grep -r -c -i -F '$query' $entries"
for command in "${commands[@]}"; do
  status=0
  eval "$command" </dev/null >/dev/null || status=$?
  # grep finds no line of the whole question: its status is 1.
  if [ $status -ne 0 ] && ! { [ "$command" != "${command#grep}" ] && [ $status -eq 1 ]; }; then
    echo "process_start.sh: $command failed with status $status" >&2
    exit 1
  fi
done

for round in $(seq "$rounds"); do
  # Each round starts at another command, so that none is always first.
  turn=()
  for at in "${!commands[@]}"; do turn+=("${commands[$(((at + round) % ${#commands[@]}))]}"); done
  # --ignore-failure for grep's status 1; every command was checked above.
  taskset -c "$cores" hyperfine --shell=none --ignore-failure --style none --warmup 1 --runs "$runs" \
    --export-json "$work/round-$round.json" "${turn[@]}" >/dev/null 2>"$work/hyperfine.log" ||
    { cat "$work/hyperfine.log" >&2; exit 1; }
done

python3 - "$work" "$rounds" "${#names[@]}" "${names[@]}" "${commands[@]}" <<'EOF'
import json, statistics, sys
work, rounds, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
names, commands = sys.argv[4:4 + count], sys.argv[4 + count:]
times = {command: [] for command in commands}
for r in range(1, rounds + 1):
    with open(f"{work}/round-{r}.json") as f:
        for result in json.load(f)["results"]:
            times[result["command"]].extend(result["times"])
median = [statistics.median(times[command]) * 1e3 for command in commands]
floor = {"true": median[0], "grep": median[-1]}
print(f"{len(times[commands[0]])} runs of each command, {rounds} alternating rounds; medians in ms")
for name, ms in zip(names, median):
    against = "grep" if "kb search" in name else "true"
    ratio = "" if name.startswith("floor") else f"{ms / floor[against]:6.1f}x {'grep' if against == 'grep' else '/bin/true'}"
    print(f"{ms:8.2f}  {ratio:17}  {name}")
EOF
