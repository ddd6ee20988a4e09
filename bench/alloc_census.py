#!/usr/bin/env python3
# alloc_census.py DIR BEFORE AFTER N: the allocations that census AFTER
# holds beyond census BEFORE (bench/alloc_census.c), per each of N objects
# (connections, say): chunk bytes each, how many per object and the bytes
# per object, grouped by chunk size and the first frames that made them,
# largest first, and the total; then what glibc's heap grew by, in use and
# kept free; then, with ALLOC_CENSUS_MADE=1, every allocation made between
# the two (freed or not) per object, by the code that made it.
# ALLOC_CENSUS_FRAMES sets how many frames name a group (default 3).
import collections, os, subprocess, sys

d, before, after, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
frames_shown = int(os.environ.get("ALLOC_CENSUS_FRAMES", "3"))
SKIP = ("operator new", "malloc", "calloc", "realloc", "__gnu_cxx::new_allocator", "std::__new_allocator",
        "std::allocator", "std::_Hashtable_alloc", "std::__allocated_ptr", "std::_Sp_counted")
heap = {}


def census(tag):
    c = collections.Counter()
    with open(f"{d}/census.{tag}") as f:
        for line in f:
            p = line.split()
            if p[0] == "#":
                heap[tag] = {p[i]: int(p[i + 1]) for i in range(1, len(p) - 1, 2)}
                continue
            c[(int(p[0]), tuple(int(x, 16) for x in p[2:]))] += 1
    return c


def made(tag):
    c = {}
    path = f"{d}/allocs.{tag}"
    if not os.path.exists(path):
        return c
    with open(path) as f:
        for line in f:
            p = line.split()
            c[tuple(int(x, 16) for x in p[2:])] = (int(p[0]), int(p[1]))
    return c


def maps(tag):
    m = []
    with open(f"{d}/maps.{tag}") as f:
        for line in f:
            p = line.split()
            if len(p) < 6 or not p[5].startswith("/"):
                continue
            lo, hi = (int(x, 16) for x in p[0].split("-"))
            m.append((lo, hi, int(p[2], 16), p[5]))
    base = {}
    for lo, _, off, path in m:
        if off == 0 and path not in base:
            base[path] = lo
    return m, base


a, b = census(before), census(after)
grown = collections.Counter()
for k, v in b.items():
    if v > a.get(k, 0):
        grown[k] = v - a.get(k, 0)
show_made = os.environ.get("ALLOC_CENSUS_MADE") == "1"
ma, mb = (made(before), made(after)) if show_made else ({}, {})
churn = {}
for k, (cnt, byt) in mb.items():
    c0, b0 = ma.get(k, (0, 0))
    if byt > b0:
        churn[k] = (cnt - c0, byt - b0)

m, base = maps(after)
addrs = sorted({x for k in grown for x in k[1]} | {x for k in churn for x in k})
where = {}
by_file = collections.defaultdict(list)
for x in addrs:
    for lo, hi, _, path in m:
        if lo <= x < hi:
            by_file[path].append(x)
            break
for path, xs in by_file.items():
    out = subprocess.run(["addr2line", "-f", "-C", "-e", path] + [hex(x - base.get(path, 0) - 1) for x in xs],
                         capture_output=True, text=True).stdout.splitlines()
    for i, x in enumerate(xs):
        name = out[2 * i] if 2 * i < len(out) else "?"
        where[x] = name if name != "??" else path.rsplit("/", 1)[-1]


def site(frames):
    names = [where.get(x, "?") for x in frames]
    names = [s for s in names if not s.startswith(SKIP)]
    return " < ".join(s[:70] for s in names[:frames_shown])


groups = collections.Counter()
for (chunk, frames), v in grown.items():
    groups[(chunk, site(frames))] += v
total = 0
rows = []
for (chunk, s), v in groups.items():
    per = v / n
    total += chunk * v
    if chunk * per < 2:
        continue
    rows.append((chunk * v / n, chunk, per, s))
for bytes_, chunk, per, s in sorted(rows, reverse=True):
    print(f"{bytes_:8.1f} B/obj  {per:5.2f} x {chunk:6d}  {s}")
print(f"{total / n:8.1f} B/obj in all (groups under 2 B/obj not shown)")
if before in heap and after in heap:
    grew = {k: (heap[after][k] - heap[before][k]) / n for k in heap[after]}
    print(f"glibc per object: heap {grew['heap']:.1f} B, in use {grew['inuse']:.1f} B, free {grew['free']:.1f} B, "
          f"mmapped {grew['mmapped']:.1f} B")
if show_made:
    sums = collections.defaultdict(lambda: [0, 0])
    for k, (cnt, byt) in churn.items():
        sums[site(k)][0] += cnt
        sums[site(k)][1] += byt
    print("made between the two, per object:")
    all_bytes = 0
    for s, (cnt, byt) in sorted(sums.items(), key=lambda kv: -kv[1][1]):
        all_bytes += byt
        if byt / n >= 8:
            print(f"{byt / n:8.1f} B/obj  {cnt / n:6.2f} allocations  {s}")
    print(f"{all_bytes / n:8.1f} B/obj made in all")
