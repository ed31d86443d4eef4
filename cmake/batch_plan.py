#!/usr/bin/env python3
"""Writes cmake/batch_plan.txt from a measured build.

    batch_plan.py <manifest> <compile times> <source costs> <plan> [--limit <CPU-seconds>]

<manifest> is the build folder's velmora_batches.txt (<object> <target> <source> ...), <compile
times> the log of scripts/build-profile (<user> <system> <object>, the last line of an object
counts). Every batch of the build becomes a line of the plan with what it took; a batch that took
more than the limit is cut, where it costs least, into the fewest runs that are each expected to
stay within nine tenths of it. The costs alone may come from a build on another machine or under
another load, so they are first scaled to this build: by the median ratio of what its batches took
to what the cost model expected of them. Batches of generated sources are left to the cost model.
Prints how many batches were cut; exits 0 either way.
"""
import itertools
import os
import statistics
import sys

HEADER = """# The batches that measured builds settled on, one per line: <target> <CPU-deciseconds it took
# in a cold build> <source> ... (written by scripts/build-profile --plan; see cmake/velmora.cmake).
"""
DEFAULT_COST = 40
# The share of a batch's other sources that the cost model of cmake/velmora.cmake counts.
MODEL_SHARE = 0.24


def expected(costs, share):
    """What a run of sources costing <costs> alone is expected to cost: its heaviest source and
    <share> of the others."""
    heaviest = max(costs)
    return heaviest + share * (sum(costs) - heaviest)


def shown_share(costs, took):
    """The share of its non-heaviest sources that a batch which took <took> showed."""
    rest = sum(costs) - max(costs)
    return min(1.0, max(0.1, (took - max(costs)) / rest)) if rest > 0 else 1.0


def cut(costs, share, goal):
    """Splits a batch of sources costing <costs> alone into the fewest contiguous runs expected to
    stay within <goal>, the least costly such cut. Returns the run lengths."""
    n = len(costs)
    for k in range(2, n + 1):
        best = None
        for bounds in itertools.combinations(range(1, n), k - 1):
            edges = (0,) + bounds + (n,)
            runs = [costs[a:b] for a, b in zip(edges, edges[1:])]
            worst = max(expected(r, share) for r in runs)
            total = sum(expected(r, share) for r in runs)
            if worst <= goal and (best is None or total < best[0]):
                best = (total, [len(r) for r in runs])
        if best:
            return best[1]
    return [1] * n


def measured(manifest, times):
    """(object, target, sources, CPU-deciseconds) of each batch of tree sources the build measured."""
    for obj, target, sources in manifest:
        if any(s.startswith("..") or os.path.isabs(s) for s in sources):
            continue
        if obj in times:
            yield obj, target, sources, times[obj]


def scale(batches, costs):
    """The median ratio of what the batches took to what the cost model expected of them."""
    ratios = [took / expected([costs.get(s, DEFAULT_COST) for s in sources], MODEL_SHARE)
              for _, _, sources, took in batches]
    return statistics.median(ratios) if ratios else 1.0


def plan(manifest, times, costs, limit):
    """Returns (plan lines, batches cut)."""
    lines = []
    cuts = 0
    batches = list(measured(manifest, times))
    factor = scale(batches, costs)
    for obj, target, sources, took in batches:
        alone = [factor * costs.get(s, DEFAULT_COST) for s in sources]
        if took <= limit or len(sources) == 1:
            lines.append((target, round(took), sources))
            continue
        cuts += 1
        share = shown_share(alone, took)
        at = 0
        for length in cut(alone, share, 0.9 * limit):
            part = sources[at:at + length]
            lines.append((target, round(expected(alone[at:at + length], share)), part))
            at += length
    return lines, cuts


def read_manifest(path):
    out = []
    for line in open(path):
        words = line.split()
        if len(words) >= 3:
            out.append((os.path.normpath(words[0]), words[1], words[2:]))
    return out


def read_times(path):
    out = {}
    for line in open(path):
        words = line.split(maxsplit=2)
        if len(words) == 3:
            out[os.path.normpath(words[2].strip())] = (float(words[0]) + float(words[1])) * 10
    return out


def read_costs(path):
    out = {}
    for line in open(path):
        words = line.split()
        if len(words) == 2 and words[0].isdigit():
            out[words[1]] = int(words[0])
    return out


def main(argv):
    limit = 100
    if "--limit" in argv:
        i = argv.index("--limit")
        limit = float(argv[i + 1]) * 10
        del argv[i:i + 2]
    manifest, times, costs, out = argv[1:5]
    lines, cuts = plan(read_manifest(manifest), read_times(times), read_costs(costs), limit)
    with open(out, "w") as f:
        f.write(HEADER)
        for target, took, sources in sorted(lines, key=lambda l: (l[0], l[2])):
            f.write(f"{target} {took} {' '.join(sources)}\n")
    print(f"{cuts} batches over {limit / 10:g} CPU-s cut")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
