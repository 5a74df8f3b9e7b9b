"""Writes 100 files of 1 MiB of word text (about 100 MB) into the given
folder, with a few planted lines for the benchmark's two patterns."""
import os
import random
import sys

out = sys.argv[1]
rng = random.Random(12)
words = ("the of and to in is that for it as was with be by on not he this are or his from at which "
         "but have an they you were her she there been one all we their has would when if will more no "
         "out so said what up its about into than them can only other new some could time these two may "
         "then do first any my now such like our over man me even most made after also did many before "
         "must through back years where much your way well down should because each just those people "
         "learning proposition argument chapter notes evidence premise conclusion theorem lemma proof "
         "error errand code carbon cell membrane protein zebra crossing").split()
line_words = 12
for n in range(100):
    lines = []
    size = 0
    while size < 1 << 20:
        line = " ".join(rng.choices(words, k=line_words))
        lines.append(line)
        size += len(line) + 1
    for _ in range(3):
        at = rng.randrange(len(lines))
        lines[at] = lines[at] + " error code %04d" % rng.randrange(10000)
    if n % 10 == 0:
        at = rng.randrange(len(lines))
        lines[at] = "see zebra-crossing-42 " + lines[at]
    with open(os.path.join(out, "doc%03d.txt" % n), "w") as f:
        f.write("\n".join(lines) + "\n")
