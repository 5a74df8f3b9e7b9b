"""Writes the attach benchmark's inputs into the given folder: "big.bin",
100 MiB of random bytes, and "tree", 2,000 files of about 25 KB each
(50 MB in all) spread over 20 sub-folders."""
import os
import random
import sys

out = sys.argv[1]
rng = random.Random(8)
with open(os.path.join(out, "big.bin"), "wb") as f:
    for _ in range(100):
        f.write(rng.randbytes(1 << 20))
for d in range(20):
    folder = os.path.join(out, "tree", "part%02d" % d)
    os.makedirs(folder)
    for n in range(100):
        with open(os.path.join(folder, "file%03d.dat" % n), "wb") as f:
            f.write(rng.randbytes(25_000))
