#!/bin/sh
# check_prompt.sh TOLVO_PROMPT CONTEXT.json: the prompt equals the committed golden beside the context.
set -eu
golden="${2%.json}.txt"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$1" "$2" > "$out"
if ! cmp -s "$out" "$golden"; then
  echo "system prompt of $2 differs from $golden:"
  diff -u "$golden" "$out" | head -40
  exit 1
fi
