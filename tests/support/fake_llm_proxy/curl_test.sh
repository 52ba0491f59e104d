#!/usr/bin/env bash
# The standalone fake proxy serves a stream that `curl -N` reads to [DONE].
# Usage: curl_test.sh PATH_TO_fake_llm_proxy
set -euo pipefail
out=$(mktemp)
"$1" > "$out" &
pid=$!
trap 'kill $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do
  grep -q '^listening on ' "$out" && break
  sleep 0.05
done
url=$(sed -n 's/^listening on //p' "$out")
body=$(curl -sN --max-time 10 -X POST "$url/chat/completions" -d '{"model":"m","stream":true}')
grep -q '"content":"Hello"' <<<"$body"
grep -q '^data: \[DONE\]$' <<<"$body"
# Each request is printed as one line with its body.
for _ in $(seq 100); do
  grep -q '^request {"model":"m","stream":true}$' "$out" && exit 0
  sleep 0.05
done
cat "$out" >&2
exit 1
