#!/usr/bin/env bash
# Lints the Python and shell files Git tracks, then counts the docs.
set -euo pipefail
mapfile -t py < <(git ls-files '*.py')
if ((${#py[@]})); then python3 -m pyflakes "${py[@]}" || true; fi
git ls-files '*.sh' | while IFS= read -r f; do
  shellcheck "$f"
done
bash "$(dirname "$0")/docs.sh"
