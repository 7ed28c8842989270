"""Generalized cell mapping of the forced Duffing oscillator (built in, run in C++ on all cores):
persistent groups, the probability of ending in each well, and the result kept in HDF5.

Usage: python3 duffing_gcm.py [cells per dimension, default 200] [output folder, default .]
"""

import os
import sys

import matplotlib

matplotlib.use("Agg")

import h5py  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402

import tessara  # noqa: E402
import tessara.plot  # noqa: E402


def main():
    cells = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    out = sys.argv[2] if len(sys.argv) > 2 else "."
    info = tessara.models.info("duffing")
    result = tessara.gcm(tessara.models.duffing(), center=info["center"], width=info["width"],
                         cells=(cells, cells), samples=3)

    table = result.table
    print(f"{cells} x {cells} cells, 3 x 3 samples each; {table.boundary_cells} cells may end in more than one group")
    print(f"{'group':>5} {'cells':>6} {'period':>6} {'absorbs':>8}")
    for g in table.persistent_groups:
        name = "sink" if g.sink else str(g.id)
        print(f"{name:>5} {g.size:>6} {g.period:>6} {g.absorption_sum / table.grid_cells:8.2%}")

    fig, axes = plt.subplots(1, 2, figsize=(11, 4.6), constrained_layout=True)
    for ax, group in zip(axes, (g.id for g in result.basins)):
        tessara.plot.absorption(result, group, ax=ax)
    path = os.path.join(out, "duffing_absorption.png")
    fig.savefig(path, dpi=72)
    print(f"Figure written to {path}")

    data = os.path.join(out, "duffing_gcm.h5")
    result.save(data, compression=4)
    with h5py.File(data, "r") as f:
        print(f"{data}: {', '.join(sorted(f))}; expected absorption time up to "
              f"{f['expected_absorption_time'][...].max():.1f} steps")
    return 0


if __name__ == "__main__":
    sys.exit(main())
