#!/usr/bin/env python3
"""Writes the board test's key, a plain file and the cipher text computed
here for it, byte at a time, into DIR: what the board's decrypt runs must
give is never computed by decrypt itself.
usage: tests/board/make-data.py DIR"""
import os
import random
import sys

KEY = b"B0ardK3y"

if len(sys.argv) != 2:
    sys.exit(__doc__)
directory = sys.argv[1]
os.makedirs(directory, exist_ok=True)
plain = random.Random(2026).randbytes(100_000 + 13)
cipher = bytes(b ^ KEY[i % len(KEY)] for i, b in enumerate(plain))
for name, content in (("key", KEY), ("plain", plain), ("expected", cipher)):
    with open(os.path.join(directory, name), "wb") as f:
        f.write(content)
