#!/usr/bin/env python3
"""Converts the o200k_base ranks of the npm package `tiktoken` into the table
that lib/bpe embeds.

Input: encoders/o200k_base.json, whose "bpe_ranks" text holds lines of the form
"! <first rank> <base64 token> <base64 token> ...", ranks counting up along a line.
Output (little-endian): the 8 bytes "o200kbpe", the token count N as u32, N+1 u32
offsets into the token bytes that follow, then the bytes of every token in rank order.
"""
import base64
import json
import struct
import sys

MAGIC = b"o200kbpe"


def main(src, dst):
    with open(src, encoding="utf-8") as f:
        ranks_text = json.load(f)["bpe_ranks"]
    by_rank = {}
    for line in ranks_text.split("\n"):
        if not line:
            continue
        fields = line.split(" ")
        first = int(fields[1])
        for i, token in enumerate(fields[2:]):
            if first + i in by_rank:
                sys.exit(f"make_ranks: rank {first + i} given twice")
            by_rank[first + i] = base64.b64decode(token, validate=True)
    count = len(by_rank)
    if sorted(by_rank) != list(range(count)):
        sys.exit("make_ranks: ranks are not 0..N-1")
    if len(set(by_rank.values())) != count:
        sys.exit("make_ranks: a token has two ranks")
    if {by_rank[r] for r in range(count) if len(by_rank[r]) == 1} != {bytes([b]) for b in range(256)}:
        sys.exit("make_ranks: the single bytes are not all tokens")
    offsets = [0]
    for r in range(count):
        offsets.append(offsets[-1] + len(by_rank[r]))
    with open(dst, "wb") as out:
        out.write(MAGIC)
        out.write(struct.pack("<I", count))
        out.write(struct.pack(f"<{count + 1}I", *offsets))
        for r in range(count):
            out.write(by_rank[r])


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: make_ranks.py o200k_base.json out.bin")
    main(sys.argv[1], sys.argv[2])
