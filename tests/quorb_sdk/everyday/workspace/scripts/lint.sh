#!/bin/sh
# Compiles and lints every tracked Python file.
set -e
set -- $(git ls-files '*.py')
for f do
  python3 -m py_compile "$f"
done
echo "compiled $# files"
ruff check "$@"
