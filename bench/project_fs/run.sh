#!/usr/bin/env bash
# One generated tree of 20,000 files (about 1.5 GB): a hash walk with an empty
# cache against `find | xargs -0 sha256sum`, and the copy into a new session
# folder against `cp -a`; each after a warm-up run, median wall time, both
# ratios printed. Not part of ctest. Usage: bench/project_fs/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-3}
cmake --preset dev >/dev/null
cmake --build --preset dev --target pfs_bench >/dev/null
bench=$PWD/build/dev/bench/project_fs/pfs_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
for i in range(20000):
    d = os.path.join(root, f"d{i % 40:02}", f"e{i % 13:02}")
    os.makedirs(d, exist_ok=True)
    size = rng.randint(1, 150000)  # mean about 75 kB: 1.5 GB in all
    with open(os.path.join(d, f"f{i:05}.bin"), "wb") as f:
        f.write(os.urandom(size))
PY
echo "tree: $(find "$work/tree" -type f | wc -l) files, $(du -sh "$work/tree" | cut -f1)"

median() { sort -n | sed -n "$(((runs + 1) / 2))p"; }
time_ms() {  # runs "$@" once, prints milliseconds
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  local end=$EPOCHREALTIME
  /usr/bin/python3 -c "print(f'{($end - $start) * 1000:.1f}')"
}
sha() { (cd "$work/tree" && find . -type f -print0 | xargs -0 sha256sum); }
walk() { "$bench" hash "$work/tree"; }
fresh() { rm -rf "$work/copy"; }
cpa() { fresh; cp -a "$work/tree" "$work/copy"; }
ours() { fresh; "$bench" copy "$work/tree" "$work/copy"; }

declare -A t
for name in sha walk cpa ours; do
  "$name" >/dev/null  # warm-up
  times=()
  for ((r = 0; r < runs; r++)); do times+=("$(time_ms "$name")"); done
  t[$name]=$(printf '%s\n' "${times[@]}" | median)
done
printf 'hash: walk %s ms, sha256sum %s ms, ratio %s (target at most 1.2)\n' "${t[walk]}" "${t[sha]}" \
  "$(/usr/bin/python3 -c "print(f'{${t[walk]} / ${t[sha]}:.2f}')")"
printf 'copy: ours %s ms, cp -a %s ms, ratio %s\n' "${t[ours]}" "${t[cpa]}" \
  "$(/usr/bin/python3 -c "print(f'{${t[ours]} / ${t[cpa]}:.2f}')")"
