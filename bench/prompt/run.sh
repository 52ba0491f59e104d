#!/bin/sh
# Renders the full-context system prompt 10,000 times with tolvo-prompt and
# with python3-jinja2 over the same templates, and prints both means and
# their ratio. Usage: bench/prompt/run.sh [BUILD_DIR] (default build/dev).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/dev}
ctx=$root/tests/prompts/ctx-full.json
n=10000
ours=$("$build/tolvo-prompt" --repeat $n "$ctx")
theirs=$(/usr/bin/python3 - "$root" "$ctx" $n <<'PY'
import json, os, sys, time
import jinja2
root, ctx_path, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.join(root, "src/agent/build/templates")),
                         trim_blocks=True, lstrip_blocks=True, keep_trailing_newline=True,
                         undefined=jinja2.StrictUndefined)
ctx = json.load(open(ctx_path))
ctx["override"] = None
t = env.get_template("preamble.j2")
t.render(ctx)
start = time.perf_counter()
for _ in range(n):
    t.render(ctx)
print("%.2f" % ((time.perf_counter() - start) / n * 1e6))
PY
)
echo "tolvo-prompt:   $ours us per render"
echo "python3-jinja2: $theirs us per render"
/usr/bin/python3 -c "print('ratio (jinja2 / ours): %.1f' % ($theirs / $ours))"
