#!/usr/bin/env bash
# Packs a release: scripts/release.sh VERSION
set -euo pipefail
version=${1:?usage: scripts/release.sh VERSION}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/app-$version" dist
cp -r src README.md "$stage/app-$version/"
tar -C "$stage" -czf "$stage/$1.tar.gz" "app-$version"
sha256sum "$stage/$1.tar.gz" > "dist/app-$version.tar.gz.sha256"
cp "$stage/$1.tar.gz" "dist/app-$version.tar.gz"
