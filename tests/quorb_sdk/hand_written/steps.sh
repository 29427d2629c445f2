#!/usr/bin/env bash
# Runs each check, saying which.
set -e
step() {
  echo "==> $*"
  "$@"
}
step wc -l README.md
step head -n 1 notes.txt
