#!/usr/bin/env python3
"""Generates the file tools' benchmark tree: about 20,000 text files, 200 MB
in all, in nested folders of a git repository with a .gitignore, plus decoy
node_modules and target folders. A few lines hold "TODO" and "fn_NNNN_end".
Deterministic. Usage: gen_tree.py DIR"""
import os
import random
import subprocess
import sys

root = sys.argv[1]
rng = random.Random(42)
words = ["alpha", "beta", "gamma", "delta", "value", "return", "struct", "const", "static", "result",
         "buffer", "index", "count", "offset", "length", "parse", "write", "read", "error", "status"]
lines = []
for i in range(40000):
    n = rng.randint(3, 14)
    lines.append("    " * rng.randint(0, 3) + " ".join(rng.choice(words) for _ in range(n)) + ";")
pool = "\n".join(lines) + "\n"
pool = pool * 2


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


os.makedirs(root, exist_ok=True)
subprocess.run(["git", "init", "-q", root], check=True)
write(os.path.join(root, ".gitignore"), "node_modules/\ntarget/\n*.log\n")
size = 0
for m in range(100):
    for d in range(10):
        for k in range(20):
            start = rng.randrange(0, len(pool) // 2)
            text = pool[start:start + 10000]
            text = text[:text.rfind("\n") + 1]
            n = m * 200 + d * 20 + k
            if n % 200 == 7:
                text += "// TODO: revisit this\n"
            if n % 500 == 3:
                text += "void fn_%04d_end();\n" % n
            write(os.path.join(root, "src", "m%d" % m, "d%d" % d, "f%d.c" % k), text)
            size += len(text)
for p in range(100):
    for k in range(20):
        write(os.path.join(root, "node_modules", "p%d" % p, "x%d.js" % k), "TODO fn_0001_end\n" * 50)
for k in range(500):
    write(os.path.join(root, "target", "debug", "o%d.txt" % k), "TODO fn_0001_end\n" * 50)
write(os.path.join(root, "debug.log"), "TODO\n" * 1000)
print("generated %d MB" % (size // 1000000))
