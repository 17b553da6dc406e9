#!/usr/bin/env python3
"""Keeps a small corpus from a fuzz run, for CI to replay in seconds: the inputs that reach every
code edge the run reached, few and small. Reads the control file of a libFuzzer merge
(`-merge=1 -merge_control_file=FILE`, which records for each input the edges it covers), takes
the seeds and the kept findings of the folder as they are, then adds inputs greedily (the one
adding most edges not yet reached, the smaller first on a tie) until every edge is reached or the
budget is spent, and puts them into the folder named by their SHA-1 (as libFuzzer names them), in
place of the inputs an earlier pick kept there.

    build-fuzz/fuzz_ertd -merge=1 -merge_control_file=/tmp/ertd.ctl /tmp/empty /tmp/work/ertd
    fuzz/pick_corpus.py /tmp/ertd.ctl fuzz/corpus/ertd --budget 300
"""

import argparse
import hashlib
import heapq
import os


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def read_control(path):
    lines = open(path, encoding="utf-8", errors="replace").read().splitlines()
    count = int(lines[0])
    files = lines[2:2 + count]
    cover = {}
    for line in lines[2 + count:]:
        words = line.split()
        if len(words) >= 2 and words[0] == "COV":
            cover[int(words[1])] = set(words[2:])
    return files, cover


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("control", help="merge control file")
    parser.add_argument("folder", help="the target's corpus folder (seeds and findings stay)")
    parser.add_argument("--budget", type=int, default=300, help="most inputs to add")
    args = parser.parse_args()

    files, cover = read_control(args.control)
    kept = [name for name in os.listdir(args.folder)
            if name.startswith("seed-") or name.startswith("finding-")]
    kept_digests = {digest(os.path.join(args.folder, name)) for name in kept}
    reached = set()
    candidates = []
    for index, path in enumerate(files):
        edges = cover.get(index, set())
        if digest(path) in kept_digests:
            reached |= edges
        elif edges:
            candidates.append((path, edges, os.path.getsize(path)))

    # Greedy cover, lazily: an input's gain only shrinks as edges are reached, so the top of the
    # heap is looked at again until its gain is current.
    heap = [(-len(edges - reached), size, index) for index, (path, edges, size) in enumerate(candidates)]
    heapq.heapify(heap)
    chosen = {}
    while heap and len(chosen) < args.budget:
        gain, size, index = heapq.heappop(heap)
        path, edges, _ = candidates[index]
        current = len(edges - reached)
        if current == 0:
            continue
        if -gain != current:
            heapq.heappush(heap, (-current, size, index))
            continue
        reached |= edges
        name = digest(path)
        if name not in kept_digests:
            with open(path, "rb") as f:
                chosen[name] = f.read()
    # The earlier pick goes; the new one takes its place.
    removed = 0
    for name in os.listdir(args.folder):
        if name not in kept and name not in chosen:
            os.remove(os.path.join(args.folder, name))
            removed += 1
    for name, data in chosen.items():
        with open(os.path.join(args.folder, name), "wb") as f:
            f.write(data)
    left = set().union(*(c[1] for c in candidates)) - reached if candidates else set()
    print("%d inputs kept (%d of the earlier ones removed), %d edges reached, %d not reached (budget)"
          % (len(chosen), removed, len(reached), len(left)))


if __name__ == "__main__":
    main()
