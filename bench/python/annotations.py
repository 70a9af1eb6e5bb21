"""The module's half of make bench-annotations: annotations() on the files annotationbenchmark
wrote (rec1000000.atr, rec10000000.atr), each in a fresh interpreter pinned to one processor:
time per annotation (median of 3 rounds) and peak memory above the interpreter with the module
imported, less the texts (the AUX strings as Python holds them), per annotation.

usage: annotations.py FOLDER
"""

import os
import statistics
import subprocess
import sys

ROUND = """
import resource, sys, time
import physiotrends
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
a = physiotrends.annotations(sys.argv[1], "atr")
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
texts = sum(sys.getsizeof(t) + 8 for t in a.aux._texts)
print(len(a), seconds, (peak - base) * 1024, texts)
"""


def main():
    folder = sys.argv[1]
    processor = os.sched_getaffinity(0).pop()
    print(f"physiotrends.annotations(), pinned to processor {processor}, median of 3 rounds")
    for count in (1000000, 10000000):
        name = f"rec{count}"
        if not os.path.exists(os.path.join(folder, name + ".atr")):
            sys.exit(f"annotations.py: {folder}/{name}.atr: not written (run annotationbenchmark)")
        rounds = []
        for _ in range(3):
            done = subprocess.run(["taskset", "-c", str(processor), sys.executable, "-c", ROUND, name],
                                  cwd=folder, capture_output=True, text=True, check=True)
            rounds.append([float(v) for v in done.stdout.split()])
        n = int(rounds[0][0])
        seconds = statistics.median(r[1] for r in rounds)
        above = max(r[2] - r[3] for r in rounds)
        print(f"{n:9d} annotations: {seconds:.3f} s, {seconds * 1e9 / n:.0f} ns per annotation, "
              f"peak {above / n:.1f} bytes per annotation above the texts")


if __name__ == "__main__":
    main()
