#!/usr/bin/env bash
# The grep and find_files tools beside ripgrep and fd on one generated tree
# (about 20,000 files, 200 MB), single-threaded, with HOME an empty folder so
# no global ignore file plays a part. Prints each time and the ratio
# ours / theirs (targets: grep at most 2x, find_files at most 1.5x).
#   bench/tools/run.sh [BUILD_DIR]   (default build/dev; builds tolvo-tool)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build/dev}
cmake --build "$build" --target tolvo-tool >/dev/null
tool=$build/tolvo-tool
tree=${TOLVO_BENCH_TREE:-/tmp/tolvo-tools-bench-tree}
[[ -f $tree/.generated ]] || { rm -rf "$tree"; /usr/bin/python3 "$here/gen_tree.py" "$tree"; touch "$tree/.generated"; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home

# best of three wall-clock runs of "$@", in seconds
best() {
  /usr/bin/python3 - "$@" <<'PY'
import subprocess, sys, time
best = None
for _ in range(3):
    t = time.perf_counter()
    subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = time.perf_counter() - t
    best = d if best is None else min(best, d)
print(f"{best:.4f}")
PY
}

ratio() { /usr/bin/python3 -c "print(f'{$1/$2:.2f}')"; }

# Warm the page cache once.
rg -j1 -c --hidden zzzz "$tree" >/dev/null 2>&1 || true

worst=0
for pattern in 'zqxjkvbw_nomatch' 'fn_[0-9]{4}_end' '(?i)todo'; do
  args=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"pattern": sys.argv[1]}))' "$pattern")
  ours=$(best "$tool" --root "$tree" grep "$args")
  theirs=$(best rg -j1 -n --hidden --no-ignore-parent --no-ignore-global --max-filesize 10M "$pattern" "$tree")
  echo "grep $pattern: tolvo ${ours}s, rg ${theirs}s, ratio $(ratio "$ours" "$theirs") (target <= 2)"
done
# A pattern no name matches: both walk the whole tree (200 matches would
# stop find_files early).
ours=$(best "$tool" --root "$tree" find_files '{"pattern":"zqx_nomatch"}')
theirs=$(best fdfind -j1 --hidden --no-ignore-parent -t f 'zqx_nomatch' "$tree")
echo "find_files: tolvo ${ours}s, fd ${theirs}s, ratio $(ratio "$ours" "$theirs") (target <= 1.5)"
