#!/usr/bin/env bash
# Runs the tests with coverage from the top of the work tree, in its venv.
set -euo pipefail
cd "$(git rev-parse --show-toplevel)"
if [[ -f .venv/bin/activate ]]; then
  # shellcheck disable=SC1091
  source .venv/bin/activate
fi
args=(-q)
[[ -n "${CI:-}" ]] && args+=(--maxfail=1)
python3 -m pytest "${args[@]}"
