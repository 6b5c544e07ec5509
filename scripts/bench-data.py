#!/usr/bin/env python3
"""Seeded data sets of scripts/bench.sh; the same seed gives the same bytes.

  bench-data.py mixed DIR SIZE_MIB    DIR/mixed.bin: blocks of random bytes and
                                      of text-like lines, half of each
  bench-data.py onebyte SRC DST       DST: SRC with one byte in the middle changed
  bench-data.py small DIR COUNT MIN MAX
                                      COUNT files of MIN..MAX bytes (text-like and
                                      random), 100 to a folder
"""
import os
import random
import sys

WORDS = ("backup restore chunk folder share snapshot portal device cache file "
         "the of and to in is that for it as with was on be at by this had not "
         "are but from or have an they which one you were her all she there "
         "would their we him been has when who will more no if out so said").split()


def text_like(rng, size):
    out = []
    n = 0
    while n < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 14)))
        line += " %d\n" % rng.randint(0, 99999)
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def mixed(directory, mib):
    rng = random.Random(20261213)
    block = 1 << 20
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "mixed.bin"), "wb") as f:
        for i in range(mib):
            f.write(rng.randbytes(block) if i % 2 == 0 else text_like(rng, block))


def onebyte(src, dst):
    with open(src, "rb") as f:
        data = bytearray(f.read())
    data[len(data) // 2] ^= 0x5A
    with open(dst, "wb") as f:
        f.write(data)


def small(directory, count, low, high):
    rng = random.Random(count)
    words = text_like(rng, 1 << 20)
    for i in range(count):
        if i % 100 == 0:
            os.makedirs(os.path.join(directory, "d%05d" % (i // 100)), exist_ok=True)
        size = rng.randint(low, high)
        if i % 2:
            at = rng.randint(0, len(words) - size - 1)
            data = words[at:at + size]
        else:
            data = rng.randbytes(size)
        with open(os.path.join(directory, "d%05d" % (i // 100), "f%07d" % i), "wb") as f:
            f.write(data)


def main(argv):
    if len(argv) >= 4 and argv[1] == "mixed":
        mixed(argv[2], int(argv[3]))
    elif len(argv) >= 4 and argv[1] == "onebyte":
        onebyte(argv[2], argv[3])
    elif len(argv) >= 6 and argv[1] == "small":
        small(argv[2], int(argv[3]), int(argv[4]), int(argv[5]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
