#!/usr/bin/env python3
"""Generates the benchmark tree: about 200,000 files in nested folders with
nested .gitignore and .ignore files, a large ignored node_modules, an ignored
target and build folder, and hidden files. Deterministic. Usage: gen_tree.py DIR"""
import os
import sys

root = sys.argv[1]
files = 0


def write(path, text=""):
    global files
    with open(path, "w") as f:
        f.write(text)
    files += 1


def mkdir(path):
    os.makedirs(path, exist_ok=True)
    return path


# An empty .git folder makes ripgrep and fd honour .gitignore; its exclude
# file ignores backups.
mkdir(os.path.join(root, ".git/info"))
write(os.path.join(root, ".git/info/exclude"), "*.bak\n")
write(os.path.join(root, ".gitignore"),
      "# build output\n*.log\n/build/\nnode_modules/\ntarget/\n*.o\n!keep.o\n")
write(os.path.join(root, ".env"), "A=1\n")

# node_modules: 40,000 files in 400 packages, all ignored.
for p in range(400):
    lib = mkdir(os.path.join(root, "node_modules", f"pkg{p}", "lib"))
    for k in range(99):
        write(os.path.join(lib, f"m{k}.js"))
    write(os.path.join(root, "node_modules", f"pkg{p}", "package.json"), "{}\n")

# target and build: 15,000 ignored files.
for d in range(50):
    t = mkdir(os.path.join(root, "target", "debug", f"deps{d}"))
    for k in range(200):
        write(os.path.join(t, f"o{k}.rlib"))
    b = mkdir(os.path.join(root, "build", f"b{d}"))
    for k in range(100):
        write(os.path.join(b, f"x{k}.out"))

# src: 100 modules of 10 folders of about 130 files, with per-module rules.
for m in range(100):
    mod = mkdir(os.path.join(root, "src", f"mod{m}"))
    write(os.path.join(mod, ".gitignore"), "*.tmp\n!important.tmp\ngenerated/\n/d9/cache\n")
    if m % 10 == 0:
        write(os.path.join(mod, ".ignore"), "*.secret\n")
    for d in range(10):
        dd = mkdir(os.path.join(mod, f"d{d}"))
        for k in range(105):
            ext = ".c" if k % 3 else ".h"
            write(os.path.join(dd, f"file{k}{ext}"))
        for k in range(4):
            write(os.path.join(dd, f"run{k}.log"))
            write(os.path.join(dd, f"obj{k}.o"))
            write(os.path.join(dd, f"scratch{k}.tmp"))
            write(os.path.join(dd, f"key{k}.secret"))
        write(os.path.join(dd, "keep.o"))
        write(os.path.join(dd, "important.tmp"))
        write(os.path.join(dd, "old.bak"))
        write(os.path.join(dd, ".hidden"))
        gen = mkdir(os.path.join(dd, "generated"))
        for k in range(20):
            write(os.path.join(gen, f"g{k}.c"))
        if d == 9:
            cache = mkdir(os.path.join(dd, "cache"))
            for k in range(30):
                write(os.path.join(cache, f"c{k}"))

print(files)
