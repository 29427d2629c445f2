#!/bin/sh
# Takes away what builds and test runs leave.
cd "$(dirname "$0")/.." || exit 1
rm -rf build dist ./*.egg-info
find . -name '*.pyc' -delete
find . -name __pycache__ -type d -prune -exec rm -rf {} +
