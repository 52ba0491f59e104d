#!/bin/sh
# Runs tolvo-run-replay on a script and compares its output with the golden file.
set -eu
out=$("$1" "$2")
printf '%s\n' "$out" | diff -u "$3" -
