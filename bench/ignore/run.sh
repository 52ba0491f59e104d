#!/usr/bin/env bash
# Lists the files of one generated tree (about 200,000 files, nested ignore
# files, a large ignored node_modules) with the walk, ripgrep and fd, each on
# one thread, checks that the three list the same files and prints the time
# ratios. Not part of ctest. Usage: bench/ignore/run.sh [runs per tool]
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-5}
target=1.30

for tool in rg fdfind python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing; run scripts/setup" >&2; exit 1; }
done
cmake --preset dev >/dev/null
cmake --build --preset dev --target walk_bench >/dev/null
walk_bench=$PWD/build/dev/bench/ignore/walk_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree" "$work/home"
generated=$(python3 bench/ignore/gen_tree.py "$work/tree")

# No user configuration and no ignore files above the tree for any tool; fd
# lists only regular files, as the others do.
export HOME=$work/home XDG_CONFIG_HOME=$work/home
unset RIPGREP_CONFIG_PATH
names=(walk rg fd)
commands=(
  "$walk_bench ."
  "rg --files -j1 --no-follow --hidden --no-ignore-parent"
  "fdfind -j1 --hidden --no-follow --no-ignore-parent --type f"
)

cd "$work/tree"
declare -A median count
for i in "${!names[@]}"; do
  name=${names[$i]}
  read -r -a cmd <<<"${commands[$i]}"
  "${cmd[@]}" >"$work/$name.out"  # warm the cache
  times=()
  for ((r = 0; r < runs; r++)); do
    start=$EPOCHREALTIME
    "${cmd[@]}" >"$work/$name.out"
    end=$EPOCHREALTIME
    times+=("$(python3 -c "print(f'{($end - $start) * 1000:.1f}')")")
  done
  median[$name]=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  count[$name]=$(wc -l <"$work/$name.out")
  sed 's|^\./||' "$work/$name.out" | LC_ALL=C sort >"$work/$name.sorted"
done

echo "tree: $generated files generated; $runs runs per tool, median wall time"
for i in "${!names[@]}"; do
  name=${names[$i]}
  printf '  %-5s %8s ms  %7s files  (%s)\n' "$name" "${median[$name]}" "${count[$name]}" "${commands[$i]/$walk_bench/walk_bench}"
done
status=0
for other in rg fd; do
  if ! cmp -s "$work/walk.sorted" "$work/$other.sorted"; then
    echo "MISMATCH: walk and $other list different files:" >&2
    diff "$work/walk.sorted" "$work/$other.sorted" | head -10 >&2
    status=1
  fi
done
ratio_rg=$(python3 -c "print(f'{${median[walk]} / ${median[rg]}:.2f}')")
ratio_fd=$(python3 -c "print(f'{${median[walk]} / ${median[fd]}:.2f}')")
verdict=$(python3 -c "print('met' if $ratio_rg <= $target else 'MISSED')")
echo "ratio walk/rg: $ratio_rg (target <= $target: $verdict)"
echo "ratio walk/fd: $ratio_fd"
exit $status
