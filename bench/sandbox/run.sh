#!/usr/bin/env bash
# The cost of running commands for the agent:
#  1. jail_bench: `bash -c 'echo ok'` plain, jailed without the PID
#     namespace, jailed without the wrapper's watch and jailed as commands
#     are, interleaved in one process (no harness start-up counted): the
#     milliseconds the jail, the namespace and the watch add (target: under 5);
#  2. with hyperfine, the bounded capture of `head -c 1G /dev/zero` against
#     the same command through a pipe to `cat >/dev/null`: the throughput
#     ratio, and the capture's peak memory (about 2.1 MiB for the kept head
#     and tail of the stream).
# Not part of ctest. Usage: bench/sandbox/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-30}

for tool in hyperfine jq; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing; run scripts/setup" >&2; exit 1; }
done
cmake --preset dev >/dev/null
cmake --build --preset dev --target tolvo-jail capture_bench jail_bench >/dev/null
capture=$PWD/build/dev/bench/sandbox/capture_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/root"
export HOME=$work/home WORKSPACE_ROOT=$work/ws

mean_ms() { jq -r ".results[] | select(.command == \"$2\") | .mean * 1000" "$1"; }

"$PWD/build/dev/bench/sandbox/jail_bench" "$runs"

hyperfine -N --runs 5 --warmup 1 --export-json "$work/capture.json" \
  -n capture "$capture 1G" \
  -n piped "sh -c 'head -c 1G /dev/zero | cat > /dev/null'"
printf 'capture takes %.2f times as long as the same pipe read by cat\n' \
  "$(echo "$(mean_ms "$work/capture.json" capture) / $(mean_ms "$work/capture.json" piped)" | bc -l)"
"$capture" 1G
