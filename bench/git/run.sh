#!/usr/bin/env bash
# Against the local HTTPS git fixture (a repository of 10,000 files): a fresh
# ensure_clone against `git clone --depth 1` with the same header and CA, a
# new session worktree against `git worktree add -b`, and 1,000 runner calls
# of `rev-parse HEAD` against `hyperfine -N -r 1000 'git rev-parse HEAD'`.
# Median of the runs for the first two. Not part of ctest.
# Usage: bench/git/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
runs=${1:-3}
cmake --preset dev >/dev/null
cmake --build --preset dev --target git_bench >/dev/null
bench=$PWD/build/dev/bench/git/git_bench

work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server"; rm -rf "$work"' EXIT
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
unset GIT_SSL_CAINFO GIT_DIR GIT_WORK_TREE  # the comparison git sees only the options below
mkdir -p "$work/repos"
/usr/bin/python3 - "$work/seed" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(10000):
    d = os.path.join(root, f"d{i % 50:02}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:05}.txt"), "w") as f:
        f.write(f"file {i}\n" * 20)
PY
(cd "$work/seed" && git init -q -b main && git add -A && git -c user.name=b -c user.email=b@e commit -q -m seed)
git clone -q --bare "$work/seed" "$work/repos/repo.git"
echo benchtok > "$work/token"
/usr/bin/python3 "$src/tests/support/git_https/serve.py" --repos "$work/repos" --state "$work/state" \
  --token-file "$work/token" > "$work/port" &
server=$!
until grep -q listening "$work/port" 2>/dev/null; do sleep 0.1; done
port=$(awk '{print $3}' "$work/port")
plain="https://127.0.0.1:$port/repo.git"
auth="https://x-access-token:benchtok@127.0.0.1:$port/repo.git"
header="AUTHORIZATION: basic $(printf 'x-access-token:benchtok' | base64)"
ca="$work/state/ca.pem"

median() { sort -n | sed -n "$(((runs + 1) / 2))p"; }
time_ms() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  local end=$EPOCHREALTIME
  /usr/bin/python3 -c "print(f'{($end - $start) * 1000:.1f}')"
}
plain_clone() { rm -rf "$work/plain"; git -c http.sslCAInfo="$ca" -c "http.extraHeader=$header" clone -q --depth 1 "$plain" "$work/plain"; }
plain_worktree() { git -C "$work/plain" worktree add -q -b "b$1" "$work/plain-wt-$1" && test -f "$work/plain-wt-$1/d00/f00000.txt"; }

ours_clone=(); git_clone=(); ours_wt=(); git_wt=()
for i in $(seq "$runs"); do
  rm -rf "$work/ws"
  ours_clone+=("$("$bench" clone "$work/ws" p1 "$auth" "$ca" | tail -1)")
  git_clone+=("$(time_ms plain_clone)")
  ours_wt+=("$("$bench" worktree "$work/ws" p1 "s$i" | tail -1)")
  git_wt+=("$(time_ms plain_worktree "$i")")
done
m() { printf '%s\n' "$@" | median; }
echo "clone:    ensure_clone $(m "${ours_clone[@]}") ms, git clone --depth 1 $(m "${git_clone[@]}") ms"
echo "worktree: init_session_worktree $(m "${ours_wt[@]}") ms, git worktree add -b $(m "${git_wt[@]}") ms"

ours_rp=$("$bench" revparse "$work/ws/p1" 1000 | tail -1)
hf=$(cd "$work/ws/p1" && hyperfine -N -r 1000 --export-json "$work/hf.json" 'git rev-parse HEAD' >/dev/null &&
     /usr/bin/python3 -c "import json; print(f\"{json.load(open('$work/hf.json'))['results'][0]['mean'] * 1000:.3f}\")")
echo "rev-parse HEAD: runner $ours_rp ms per call, hyperfine $hf ms per call"
/usr/bin/python3 -c "print(f'ratio {float(\"$ours_rp\") / float(\"$hf\"):.2f}x')"
