#!/usr/bin/python3
"""Renders every ctx-*.json of this folder with the reference renderer,
Debian's python3-jinja2, over the templates of src/agent/build/templates, into
ctx-*.txt beside it (or into the folder given as the first argument), and
writes jinja2-version.txt. The engine's output must equal these files byte
for byte. Run after changing a template or a context:

    /usr/bin/python3 tests/prompts/gen_golden.py
"""

import glob
import json
import os
import sys

import jinja2

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATES = os.path.join(HERE, "..", "..", "src", "agent", "build", "templates")
OVERRIDES = {"flow_execution": "flow_execution.j2", "project_onboarding": "project_onboarding.j2"}
SUMMARY_HEADER = ("\n[Previous conversation summary]\nTreat as background context; prefer the live thread and "
                  "recent tool results when they conflict.\n")


def render(env, ctx):
    override = ctx.pop("system_prompt_override", None)
    summary = ctx.pop("summary", None)
    ctx["override"] = None
    if override is not None:
        with open(os.path.join(TEMPLATES, OVERRIDES[override]), encoding="utf-8") as f:
            ctx["override"] = env.from_string(f.read()).render(ctx)
    out = env.get_template("preamble.j2").render(ctx)
    if summary is not None:
        out += SUMMARY_HEADER + summary
    return out


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else HERE
    env = jinja2.Environment(
        loader=jinja2.FileSystemLoader(TEMPLATES),
        trim_blocks=True,
        lstrip_blocks=True,
        keep_trailing_newline=True,
        undefined=jinja2.StrictUndefined,
        autoescape=False,
    )
    for path in sorted(glob.glob(os.path.join(HERE, "ctx-*.json"))):
        with open(path, encoding="utf-8") as f:
            ctx = json.load(f)
        name = os.path.splitext(os.path.basename(path))[0] + ".txt"
        with open(os.path.join(out_dir, name), "w", encoding="utf-8", newline="") as f:
            f.write(render(env, ctx))
    with open(os.path.join(out_dir, "jinja2-version.txt"), "w", encoding="utf-8") as f:
        f.write(jinja2.__version__ + "\n")


if __name__ == "__main__":
    main()
