#!/usr/bin/env python3
"""Point-wise basin truth for the Henon map on a cell grid, with NumPy alone.

x' = (1 - (a x) x) + y, y' = b x with a 1.4, b 0.3 (the model's formula and
evaluation order, so that the orbits are those of tessara's model bit for bit),
box [-2, 2]^2. The orbit of every cell centre is followed for up to --steps
steps. Two fates are counted: the orbit leaves the box (the sink of a cell map
of this box), and the orbit runs off beyond 1e6 (its true fate; an orbit can
leave the box and come back).

Usage: henon_basin_truth.py --cells 4000 [--steps 3000] [--out fates.npz]
The file holds, per cell (1-based index minus one, x fastest), `left_box` and
`escaped` (booleans).
"""
import argparse

import numpy as np

A, B = 1.4, 0.3
LO, WIDTH = -2.0, 4.0


def inside(u, cells):
    # The cell map's test of the box: at or above the lower face, below the upper face by whole cells.
    q = (u - LO) / (WIDTH / cells)
    return (u - LO >= 0.0) & (u - (LO + WIDTH) <= 0.0) & (q >= 0.0) & (q < cells)


def fates(x, y, steps, cells):
    left = np.zeros(len(x), dtype=bool)
    escaped = np.zeros(len(x), dtype=bool)
    live = np.arange(len(x))
    for _ in range(steps):
        if len(live) == 0:
            break
        x, y = (1.0 - (A * x) * x) + y, B * x
        out = ~(inside(x, cells) & inside(y, cells))
        left[live[out]] = True
        gone = ~(np.abs(x) <= 1e6) | ~(np.abs(y) <= 1e6)
        escaped[live[gone]] = True
        keep = ~gone
        live, x, y = live[keep], x[keep], y[keep]
    return left, escaped


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cells", type=int, required=True)
    p.add_argument("--steps", type=int, default=3000)
    p.add_argument("--rows", type=int, default=250, help="grid rows per batch")
    p.add_argument("--out")
    o = p.parse_args()
    n = o.cells
    h = WIDTH / n
    centres = (LO + h * 0.5) + np.arange(n) * h  # as the grid forms them
    left, escaped = [], []
    for r in range(0, n, o.rows):
        ys = centres[r:r + o.rows]
        x = np.tile(centres, len(ys))
        y = np.repeat(ys, n)
        l, e = fates(x, y, o.steps, n)
        left.append(l)
        escaped.append(e)
    left, escaped = np.concatenate(left), np.concatenate(escaped)
    if o.out:
        np.savez_compressed(o.out, left_box=left, escaped=escaped)
    print(f"{n}x{n} centres, {o.steps} steps: left the box {left.mean():.6f}, ran off {escaped.mean():.6f}")


if __name__ == "__main__":
    main()
