#!/bin/sh
# Regenerates the build system and configures it here.
cd "$(pwd)" || exit 1
autoreconf -fi
./configure "$@"
