#!/bin/sh
# Builds with the log in a file of its own.
log=/tmp/build.$$.log
make > "$log" 2>&1 || true
tail -n 20 "$log"
rm -f "$log"
