#!/usr/bin/env bash
# Runs the project's checks one step at a time, each named.
set -uo pipefail
step() {
  local name=$1
  shift
  echo "== $name: $*"
  "$@" || echo "!! $name failed"
}
step lint ruff check src
step types python3 -m mypy src
step tests python3 -m pytest -q
