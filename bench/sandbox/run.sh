#!/usr/bin/env bash
# The cost of running commands for the agent, with hyperfine:
#  1. `bash '{"command":"true"}'` through tolvo-tool, jailed and unjailed,
#     against plain `bash -c true`: the milliseconds added (target: under 10);
#  2. the bounded capture of `head -c 1G /dev/zero` against the same command
#     writing to /dev/null: the throughput ratio, and the capture's peak memory
#     (about 2.1 MiB for the kept head and tail of the stream).
# Not part of ctest. Usage: bench/sandbox/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-30}
target_ms=10

for tool in hyperfine jq; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing; run scripts/setup" >&2; exit 1; }
done
cmake --preset dev >/dev/null
cmake --build --preset dev --target tolvo-tool tolvo-jail capture_bench >/dev/null
tool=$PWD/build/dev/tolvo-tool
capture=$PWD/build/dev/bench/sandbox/capture_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/root"
export HOME=$work/home WORKSPACE_ROOT=$work/ws

mean_ms() { jq -r ".results[] | select(.command == \"$2\") | .mean * 1000" "$1"; }

hyperfine -N --runs "$runs" --warmup 3 --export-json "$work/start.json" \
  -n jailed "$tool --root $work/root bash '{\"command\":\"true\"}'" \
  -n unjailed "$tool --root $work/root --no-jail bash '{\"command\":\"true\"}'" \
  -n plain "bash -c true"
plain=$(mean_ms "$work/start.json" plain)
for name in jailed unjailed; do
  added=$(echo "$(mean_ms "$work/start.json" $name) - $plain" | bc -l)
  printf '%s: %.1f ms added (target under %s ms)\n' "$name" "$added" "$target_ms"
done

hyperfine -N --runs 5 --warmup 1 --export-json "$work/capture.json" \
  -n capture "$capture 1G" \
  -n devnull "sh -c 'head -c 1G /dev/zero > /dev/null'"
printf 'capture takes %.2f times as long as writing to /dev/null\n' \
  "$(echo "$(mean_ms "$work/capture.json" capture) / $(mean_ms "$work/capture.json" devnull)" | bc -l)"
"$capture" 1G
