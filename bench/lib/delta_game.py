#!/usr/bin/env python3
"""Writes the two releases of the delta benchmark's game.

  delta_game.py OLD NEW [--scale S] [--seed N]

OLD gets release 1: four archives of 192 MiB x S, each half random bytes and
half low-entropy text in alternating 128 KiB blocks (random first, so a probe
of the first bytes alone takes them for incompressible), and 400 x S (at least
40) small files of 20-340 KB in ten folders. NEW starts as a copy of OLD (same
times, so rsync's quick check skips what did not change) and then:
  - archive 0 and archive 1 each get 24 scattered 64 KiB regions rewritten;
  - archive 2 gets 1 MiB of new bytes inserted in its middle (every byte after
    it moves);
  - archive 3 is left alone;
  - 20 small files get new content of the same size.
The changes do not scale: about 7.6 MB of new content at every scale. Prints
the new bytes as "new_bytes N". Output is the same for the same seed and scale.
"""
import argparse
import os
import random
import shutil

MIB = 1024 * 1024
BLOCK = 128 * 1024
REGION = 64 * 1024
REGIONS_PER_ARCHIVE = 24
INSERT = MIB
CHANGED_SMALL = 20
# Two letters: about one bit of entropy per byte, the compressible half.
TEXT = bytes(b"ab"[i & 1] for i in range(256))


def blocks(rng, size, text_first=False):
    """`size` bytes alternating random and text blocks of BLOCK bytes."""
    out = bytearray()
    text = text_first
    while len(out) < size:
        n = min(BLOCK, size - len(out))
        raw = rng.randbytes(n)
        out += raw.translate(TEXT) if text else raw
        text = not text
    return bytes(out)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def archive_path(root, i):
    return os.path.join(root, "data", "archive%d.pak" % i)


def make_old(root, rng, scale):
    archive_size = max(4 * MIB, int(192 * MIB * scale) // BLOCK * BLOCK)
    for i in range(4):
        with open(_mk(archive_path(root, i)), "wb") as f:
            left = archive_size
            while left > 0:
                n = min(16 * MIB, left)
                f.write(blocks(rng, n))
                left -= n
    smalls = []
    for k in range(max(40, int(400 * scale))):
        size = rng.randrange(20_000, 340_000)
        path = os.path.join(root, "assets", "set%02d" % (k % 10), "item%04d.dat" % k)
        write(path, blocks(rng, size, text_first=bool(k & 1)))
        smalls.append(path)
    return archive_size, smalls


def _mk(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return path


def rewrite_regions(path, rng, size):
    """Overwrites REGIONS_PER_ARCHIVE non-overlapping 64 KiB regions at random offsets."""
    slot_size = 2 * REGION
    picked = sorted(rng.sample(range(size // slot_size), REGIONS_PER_ARCHIVE))
    with open(path, "r+b") as f:
        for slot in picked:
            # Not on a 64 KiB boundary: real edits are not aligned either.
            f.seek(slot * slot_size + rng.randrange(REGION))
            f.write(rng.randbytes(REGION))
    return REGIONS_PER_ARCHIVE * REGION


def insert_middle(path, rng, size):
    with open(path, "rb") as f:
        data = f.read()
    middle = size // 2 + 12345
    write(path, data[:middle] + rng.randbytes(INSERT) + data[middle:])
    return INSERT


def make_new(old, new, rng, archive_size, smalls):
    if os.path.exists(new):
        shutil.rmtree(new)
    shutil.copytree(old, new, copy_function=shutil.copy2)
    changed = 0
    touched = []
    for i in (0, 1):
        changed += rewrite_regions(archive_path(new, i), rng, archive_size)
        touched.append(archive_path(new, i))
    changed += insert_middle(archive_path(new, 2), rng, archive_size)
    touched.append(archive_path(new, 2))
    for path in rng.sample(smalls, CHANGED_SMALL):
        target = os.path.join(new, os.path.relpath(path, old))
        size = os.path.getsize(target)
        write(target, blocks(rng, size, text_first=rng.random() < 0.5))
        changed += size
        touched.append(target)
    # A day newer than release 1, as a later build would be: rsync's quick
    # check (size and time) must see every change.
    for path in touched:
        st = os.stat(path)
        os.utime(path, (st.st_atime, st.st_mtime + 86400))
    return changed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--seed", type=int, default=26)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    if os.path.exists(args.old):
        shutil.rmtree(args.old)
    archive_size, smalls = make_old(args.old, rng, args.scale)
    changed = make_new(args.old, args.new, random.Random(args.seed + 1), archive_size, smalls)
    print("new_bytes %d" % changed)


if __name__ == "__main__":
    main()
