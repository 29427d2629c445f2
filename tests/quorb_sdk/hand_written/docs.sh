#!/usr/bin/env bash
# Counts the docs and shows the head of each source.
docs=(README.md notes.txt)
sources=(src/*.c)
wc -l "${docs[@]}"
head -n 3 "${sources[@]}"
