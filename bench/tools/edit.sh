#!/usr/bin/env bash
# `tolvo-tool edit` of an ordinary source file (5,000 lines, about 200 KB)
# beside another build of it, side by side in one run: an exact block, a
# block that matches after whitespace normalisation, and a fuzzy one. Each
# case starts from the same file; prints the best of ten wall-clock runs and
# the peak resident memory of each side, and the ratio new / old.
#   bench/tools/edit.sh OLD_BUILD_DIR [BUILD_DIR]   (default build/dev)
# OLD_BUILD_DIR holds the tolvo-tool to compare with, for example one built
# from a worktree of an earlier commit:
#   git worktree add --detach /tmp/old COMMIT && (cd /tmp/old &&
#     cmake --preset dev && cmake --build --preset dev --target tolvo-tool)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
old=${1:?usage: edit.sh OLD_BUILD_DIR [BUILD_DIR]}
build=${2:-$repo/build/dev}
cmake --build "$build" --target tolvo-tool >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root" "$work/home"
export HOME=$work/home

/usr/bin/python3 - "$work" "$old/tolvo-tool" "$build/tolvo-tool" <<'PY'
import json, os, shutil, subprocess, sys, time

work, old_tool, new_tool = sys.argv[1:]
root = os.path.join(work, "root")
lines = []
for i in range(5000):
    if i % 50 == 0:
        lines.append(f"fn function_{i:05}(value: u32) -> u32 {{")
    elif i % 50 == 49:
        lines.append("}")
    else:
        lines.append(f"    let v{i:05} = value.wrapping_mul({i}).rotate_left({i % 31}); // step {i}")
pristine = "\n".join(lines) + "\n"

def block(search, replace):
    return f"<<<<<<< SEARCH\n{search}\n=======\n{replace}\n>>>>>>> REPLACE\n"

target = "\n".join(lines[2501:2506])
cases = {
    "exact": block(target, "    // replaced"),
    "normalized": block("\n".join(l.replace("    ", "\t") + "  " for l in lines[2501:2506]), "    // replaced"),
    "fuzzy": block(target.replace("wrapping_mul", "saturating_mul", 2), "    // replaced"),
}

def measure(tool, args):
    best, peak, answer = None, 0, ""
    for _ in range(10):
        with open(os.path.join(root, "src.rs"), "w") as f:
            f.write(pristine)
        t = time.perf_counter()
        p = subprocess.Popen([tool, "--root", root, "--no-jail", "edit", args],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out = p.stdout.read()
        _, _, usage = os.wait4(p.pid, 0)
        d = time.perf_counter() - t
        best = d if best is None else min(best, d)
        peak = max(peak, usage.ru_maxrss)
        answer = out.decode(errors="replace")
    return best, peak, answer

for name, blk in cases.items():
    args = json.dumps({"path": "src.rs", "block": blk})
    o_t, o_m, o_a = measure(old_tool, args)
    n_t, n_m, n_a = measure(new_tool, args)
    same = "same answer" if o_a == n_a else f"answers differ: old {o_a!r} new {n_a!r}"
    print(f"edit {name}: old {o_t*1000:.1f} ms {o_m/1024:.1f} MB, new {n_t*1000:.1f} ms {n_m/1024:.1f} MB, "
          f"time ratio {n_t/o_t:.2f}, memory ratio {n_m/o_m:.2f} ({same})")
PY
