"""Benchmark of the Python package: built-in models through Python against the same analysis in C++,
and a vectorised NumPy Hénon map against the built-in one.

Usage: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_python.py [<build>/bench/bench_python_baseline]

Each figure is the best of several runs on all cores (map, solve, merge until a
pass joins nothing, on the model's default box), the C++ and Python runs taking
turns so that both see the same machine load.
"""

import os
import subprocess
import sys
import time

import numpy as np

import tessara


def best_python(model, info, cells, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = tessara.scm(model, info["center"], info["width"], (cells, cells), merge="auto")
        best = min(best, time.perf_counter() - start)
    return best, result


def best_cpp(baseline, name, cells, repeats):
    out = subprocess.run([baseline, name, str(cells), str(repeats)], check=True, capture_output=True,
                         text=True).stdout.split()
    return float(out[0]), int(out[1])


def henon(states):
    x, y = states[:, 0], states[:, 1]
    return np.column_stack(((1.0 - (1.4 * x) * x) + y, 0.3 * x))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    baseline = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "bench",
                                                                   "bench_python_baseline")
    print(f"tessara {tessara.__version__}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    print(f"{'model':10} {'cells':>11} {'C++ s':>9} {'Python s':>9} {'overhead':>9}")
    for name, cells, repeats, rounds in [("henon", 1000, 5, 5), ("brake", 400, 3, 5), ("duffing", 200, 3, 3)]:
        info = tessara.models.info(name)
        model = getattr(tessara.models, name)()
        cpp = py = float("inf")
        for _ in range(rounds):
            seconds, groups = best_cpp(baseline, name, cells, repeats)
            cpp = min(cpp, seconds)
            seconds, result = best_python(model, info, cells, repeats)
            py = min(py, seconds)
            assert len(result.periodicity) == groups, "Python and C++ disagree"
        print(f"{name:10} {cells:>5} x {cells:<5}{cpp:9.4f} {py:9.4f} {100 * (py / cpp - 1):8.1f} %")

    info = tessara.models.info("henon")
    print("\nHénon map on 1000 x 1000 cells: map + solve + merge")
    built_in, reference = best_python(tessara.models.henon(), info, 1000, 5)
    for batch in (4096, 65536, 1 << 20):
        model = tessara.PythonModel(henon, 2, batch=batch)
        seconds, result = best_python(model, info, 1000, 3)
        assert (result.group == reference.group).all() and (result.step == reference.step).all()
        print(f"  NumPy callable, batch {batch:>7}: {seconds:7.3f} s")
    print(f"  built-in C++ model        : {built_in:7.3f} s")
    start = time.perf_counter()
    henon(np.zeros((1000 * 1000, 2)))
    print(f"  (one NumPy call on 10^6 states alone: {time.perf_counter() - start:.3f} s)")


if __name__ == "__main__":
    main()
