"""The Hénon map written in NumPy, analysed by simple cell mapping and judged by its true orbits,
checked against the built-in model and drawn with its basins.

Usage: python3 henon_python.py [cells per dimension, default 400] [output folder, default .]
"""

import os
import sys

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402

import tessara  # noqa: E402
import tessara.plot  # noqa: E402


def henon(states, a=1.4, b=0.3):
    """One step of the Hénon map for every row (x, y) of states."""
    x, y = states[:, 0], states[:, 1]
    return np.column_stack(((1.0 - (a * x) * x) + y, b * x))


def main():
    cells = int(sys.argv[1]) if len(sys.argv) > 1 else 400
    out = sys.argv[2] if len(sys.argv) > 2 else "."
    box = dict(center=(0.0, 0.0), width=(4.0, 4.0), cells=(cells, cells))

    model = tessara.PythonModel(henon, 2, name="henon (NumPy)", parameters={"a": 1.4, "b": 0.3},
                                state_names=["x", "y"])
    result = tessara.scm(model, **box)
    built_in = tessara.scm(tessara.models.henon(a=1.4, b=0.3), **box)
    same = (np.array_equal(result.group, built_in.group) and np.array_equal(result.step, built_in.step)
            and np.array_equal(result.attractor, built_in.attractor))
    print(f"{cells} x {cells} cells; the NumPy map and the built-in one agree cell for cell: {same}")

    # The attractors of the dynamics: kind and basin fraction with its 95 % interval.
    print(f"{'id':>4} {'kind':>12} {'basin':>18}")
    for a in result.dynamics["attractors"] + [dict(result.dynamics["sink"], id="sink", kind="")]:
        print(f"{a['id']:>4} {a['kind']:>12} {a['basin_fraction']:10.4f} ± {a['error_95']:.4f}")

    fig, ax = tessara.plot.basins(result)
    path = os.path.join(out, "henon_python.png")
    fig.savefig(path, dpi=80)
    print(f"Figure written to {path}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
