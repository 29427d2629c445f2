#!/usr/bin/env bash
# Prints the length of every source file, longest first.
set -euo pipefail
mapfile -t sources < <(find src -name '*.py' | sort)
echo "${#sources[@]} sources, the first ${sources[0]}"
for f in "${sources[@]}"; do
  printf '%6d %s\n' "$(wc -l < "$f")" "$f"
done | sort -rn
