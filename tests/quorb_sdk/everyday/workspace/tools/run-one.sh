#!/usr/bin/env bash
# Runs the tests of one file, or those whose names match -k.
set -euo pipefail
usage() { echo "usage: $0 [-k EXPR] [PYTEST-ARGS...]" >&2; exit 2; }
k=""
while getopts "k:h" opt; do
  case "$opt" in
    k) k="$OPTARG" ;;
    *) usage ;;
  esac
done
shift $((OPTIND-1))
files=("$@")
echo "running ${#files[@]} file(s)${k:+ matching $k}"
cd "$(dirname "$0")/.."
exec python3 -m pytest -q ${k:+-k "$k"} "$@"
