"""Benchmark of the Python package: built-in models through Python against the same analysis in C++,
and a vectorised NumPy Hénon map against the built-in one, without and with the attractor stage
(the calls it makes of the NumPy function, and their time).

Usage: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_python.py [<build>/bench/bench_python_baseline]

Each figure is the best of several runs on all cores, on the model's default box:
map, solve, merge until a pass joins nothing and the basin table (GCM: also the
Markov analysis), and in the last table the attractor stage as well. The C++ and Python runs take turns so that both see the same
machine load, and each pair must agree on the groups and steps of every cell
before its times count.
"""

import os
import subprocess
import sys
import time

import numpy as np

import tessara


def analyse(model, info, cells, samples, **options):
    box = (info["center"], info["width"], (cells, cells))
    if samples:
        return tessara.gcm(model, *box, samples=samples, **options)
    return tessara.scm(model, *box, **options)


def best_python(model, info, cells, repeats, samples=0, **options):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = analyse(model, info, cells, samples, **options)
        best = min(best, time.perf_counter() - start)
    return best, result


def checksum(result):
    """The baseline's checksum: sum over cell indices k of k * group + step, modulo 2^64."""
    group = np.concatenate(([0], result.group.ravel())).astype(np.uint64)
    step = np.concatenate(([result._solution.step[0]], result.step.ravel())).astype(np.uint64)
    k = np.arange(len(group), dtype=np.uint64)
    return int((k * group + step).sum(dtype=np.uint64))


def best_cpp(baseline, name, cells, repeats, samples=0):
    command = [baseline, name, str(cells), str(repeats)] + ([str(samples)] if samples else [])
    seconds, groups, total = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    return float(seconds), int(groups), int(total)


def henon(states):
    x, y = states[:, 0], states[:, 1]
    return np.column_stack(((1.0 - (1.4 * x) * x) + y, 0.3 * x))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    baseline = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "bench",
                                                                   "bench_python_baseline")
    print(f"tessara {tessara.__version__}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    print(f"{'model':14} {'cells':>11} {'C++ s':>9} {'Python s':>9} {'overhead':>9}")
    cases = [("henon", 1000, 0, 5, 5), ("brake", 400, 0, 3, 5), ("duffing", 200, 0, 3, 3),
             ("henon", 400, 3, 3, 3), ("duffing", 200, 3, 2, 3)]
    for name, cells, samples, repeats, rounds in cases:
        info = tessara.models.info(name)
        model = getattr(tessara.models, name)()
        cpp = py = float("inf")
        for _ in range(rounds):
            seconds, groups, total = best_cpp(baseline, name, cells, repeats, samples)
            cpp = min(cpp, seconds)
            # The baseline runs no attractor stage.
            seconds, result = best_python(model, info, cells, repeats, samples, attractors=False)
            py = min(py, seconds)
            assert len(result.periodicity) == groups and checksum(result) == total, "Python and C++ disagree"
        label = f"{name} {'GCM ' + str(samples) + 'x' + str(samples) if samples else 'SCM'}"
        print(f"{label:14} {cells:>5} x {cells:<5}{cpp:9.4f} {py:9.4f} {100 * (py / cpp - 1):8.1f} %")

    info = tessara.models.info("henon")
    print("\nHénon map on 1000 x 1000 cells: map + solve + merge + basin table")
    built_in, reference = best_python(tessara.models.henon(), info, 1000, 5, attractors=False)
    for batch in (4096, 65536, 1 << 20):
        model = tessara.PythonModel(henon, 2, batch=batch)
        seconds, result = best_python(model, info, 1000, 3, attractors=False)
        assert (result.group == reference.group).all() and (result.step == reference.step).all()
        print(f"  NumPy callable, batch {batch:>7}: {seconds:7.3f} s")
    print(f"  built-in C++ model        : {built_in:7.3f} s")
    start = time.perf_counter()
    henon(np.zeros((1000 * 1000, 2)))
    print(f"  (one NumPy call on 10^6 states alone: {time.perf_counter() - start:.3f} s)")
    attractor_stage()


def attractor_stage():
    """The NumPy Hénon map's attractor stage: its calls and their time, against the built-in model."""
    info = tessara.models.info("henon")
    print("\nHénon map with the attractor stage (orbit basins; SCM, and GCM 3 x 3): NumPy callable against built-in,")
    print("the best of 3 runs, with the calls it made and the time spent inside the NumPy function")
    print(f"{'':10} {'cells':>11} {'calls':>8} {'per cell':>8} {'states':>9} {'NumPy s':>8} {'of it in':>8} "
          f"{'C++ s':>8}")
    for cells, samples in ((200, 0), (400, 0), (200, 3)):
        built_in, reference = best_python(tessara.models.henon(), info, cells, 3, samples)
        best = None
        for _ in range(3):
            calls, states, inside = [], [], [0.0]

            def counted(x):
                start = time.perf_counter()
                calls.append(1)
                states.append(len(x))
                image = henon(x)
                inside[0] += time.perf_counter() - start
                return image

            start = time.perf_counter()
            result = analyse(tessara.PythonModel(counted, 2), info, cells, samples)
            seconds = time.perf_counter() - start
            assert result.dynamics == reference.dynamics, "the NumPy and the built-in Hénon map disagree"
            if best is None or seconds < best[0]:
                best = (seconds, len(calls), sum(states), inside[0])
        seconds, count, total, numpy = best
        label = f"GCM {samples}x{samples}" if samples else "SCM"
        print(f"{label:10} {cells:>5} x {cells:<5}{count:8d} {count / cells ** 2:8.2f} {total:9d} {seconds:8.3f} "
              f"{numpy:8.3f} {built_in:8.3f}")


if __name__ == "__main__":
    main()
