#!/usr/bin/env bash
# Lints the Python files Git tracks.
set -euo pipefail
set -- $(git ls-files '*.py')
if [ "$#" -eq 0 ]; then
  echo "nothing to lint"
  exit 0
fi
python3 -m pyflakes "$@"
head -n 1 "$@"
