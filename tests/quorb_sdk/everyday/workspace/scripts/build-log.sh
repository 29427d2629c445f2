#!/usr/bin/env bash
# Builds with the output kept in a log named by the time.
set -eu
mkdir -p logs
printf -v log 'logs/build-%s.log' "$(date +%Y%m%d-%H%M%S)"
if python3 -m compileall -q src > "$log" 2>&1; then
  echo "built: $log"
else
  tail -n 20 "$log"
  exit 1
fi
