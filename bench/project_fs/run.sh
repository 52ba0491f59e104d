#!/usr/bin/env bash
# One generated tree of 20,000 files (about 1.5 GB): a hash walk with an empty
# cache against `find | xargs -0 openssl dgst -sha256` (OpenSSL's SHA-256, as
# the walk uses), and the copy into a new session folder against `cp -a`. The
# two sides of each pair run interleaved after a warm-up of both; medians of
# wall time and their ratios are printed. Both hashers must list the same
# digests, and both copies must hold the same files, modes and contents.
# Not part of ctest. Usage: bench/project_fs/run.sh [runs]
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
time_ms() {  # runs "$@" once with its output in $work/out.NAME, prints milliseconds
  local start=$EPOCHREALTIME
  "$@" >"$work/out.$1"
  local end=$EPOCHREALTIME
  /usr/bin/python3 -c "print(f'{($end - $start) * 1000:.1f}')"
}
# "DIGEST PATH" lines in path order, as pfs_bench hash prints them.
openssl_sha() {
  (cd "$work/tree" && find . -type f -print0 | xargs -0 openssl dgst -sha256 -r) |
    sed 's|^\([0-9a-f]*\) \*\./|\1 |' | LC_ALL=C sort -k2
}
walk() { "$bench" hash "$work/tree"; }
fresh() { rm -rf "$work/copy"; }
cpa() { fresh; cp -a "$work/tree" "$work/copy"; }
ours() { fresh; "$bench" copy "$work/tree" "$work/copy"; }
# What a copy holds: each file's path, mode, size and digest.
listing() { (cd "$work/copy" && find . -printf '%P %m %s\n' | LC_ALL=C sort) && "$bench" hash "$work/copy"; }

# Runs the pair $1 $2 interleaved; sets t[$1] and t[$2] to their medians.
declare -A t
pair() {
  local a=() b=()
  "$1" >/dev/null
  "$2" >/dev/null
  for ((r = 0; r < runs; r++)); do
    a+=("$(time_ms "$1")")
    b+=("$(time_ms "$2")")
  done
  t[$1]=$(printf '%s\n' "${a[@]}" | median)
  t[$2]=$(printf '%s\n' "${b[@]}" | median)
}

pair openssl_sha walk
LC_ALL=C sort -k2 "$work/out.walk" | cmp -s - "$work/out.openssl_sha" ||
  { echo "run.sh: the walk's digests differ from openssl's" >&2; exit 1; }
echo "hash: both sides list the same $(wc -l <"$work/out.walk") digests"
cpa && listing >"$work/copy.cpa"
pair cpa ours
listing | cmp -s - "$work/copy.cpa" || { echo "run.sh: our copy differs from cp -a's" >&2; exit 1; }
echo "copy: both sides hold the same files, modes and contents"
printf 'hash: walk %s ms, openssl dgst -sha256 %s ms, ratio %s (target at most 1.2)\n' "${t[walk]}" \
  "${t[openssl_sha]}" "$(/usr/bin/python3 -c "print(f'{${t[walk]} / ${t[openssl_sha]}:.2f}')")"
printf 'copy: ours %s ms, cp -a %s ms, ratio %s\n' "${t[ours]}" "${t[cpa]}" \
  "$(/usr/bin/python3 -c "print(f'{${t[ours]} / ${t[cpa]}:.2f}')")"
