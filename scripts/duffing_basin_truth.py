#!/usr/bin/env python3
"""Point-wise basin truth for the forced Duffing oscillator on a cell grid, with SciPy alone.

x'' + d x' + beta x + x^3 = f cos(omega t) with omega 1, f 0.2, d 0.15, beta -1,
box [-2.2, 2.2]^2. Every point (the cell centres, or the centres of an R x R
refinement of every cell) is followed period by period with solve_ivp (DOP853)
until it is within 1e-2 of one of the two well fixed points (label 1: the left
well, 2: the right well) or leaves |x| <= 1e3 (label 0). Points are integrated
in batches as one system; the tolerance is divided by the square root of the
batch's size so that each point's own error stays below it. A point that has
not arrived after 400 periods keeps label 0 and arrival 0.

Usage: duffing_basin_truth.py --cells 400 [--refine 2] [--sample M --seed S]
       [--rtol 1e-12] [--workers 3] --out labels.npz
The file holds `cell` (1-based cell index, x fastest), `point` (coordinates),
`label` and `arrival` (periods until arrival).
"""
import argparse
from multiprocessing import Pool

import numpy as np
from scipy.integrate import solve_ivp

OMEGA, F, D, BETA = 1.0, 0.2, 0.15, -1.0
T = 2.0 * np.pi / OMEGA
LO, WIDTH = -2.2, 4.4
WELLS = np.array([[-0.7790555, 0.0274172], [1.2100908, 0.0552952]])


def rhs(t, y):
    x, v = y[0::2], y[1::2]
    out = np.empty_like(y)
    out[0::2] = v
    out[1::2] = F * np.cos(OMEGA * t) - D * v - BETA * x - x ** 3
    return out


def follow(args):
    points, rtol = args
    y = points.copy()
    label = np.zeros(len(y), dtype=np.int8)
    arrival = np.zeros(len(y), dtype=np.int16)
    active = np.ones(len(y), dtype=bool)
    for period in range(1, 401):
        a = np.flatnonzero(active)
        if len(a) == 0:
            break
        tol = rtol / np.sqrt(2.0 * len(a))
        z = solve_ivp(rhs, (0.0, T), y[a].ravel(), method="DOP853", rtol=tol, atol=tol).y[:, -1].reshape(-1, 2)
        y[a] = z
        for w in range(2):
            hit = np.hypot(z[:, 0] - WELLS[w, 0], z[:, 1] - WELLS[w, 1]) < 1e-2
            label[a[hit]] = w + 1
            arrival[a[hit]] = period
            active[a[hit]] = False
        gone = ~np.isfinite(z).all(axis=1) | (np.abs(z).max(axis=1) > 1e3)
        active[a[gone]] = False
    return label, arrival


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cells", type=int, required=True)
    p.add_argument("--refine", type=int, default=1)
    p.add_argument("--sample", type=int, default=0, help="random cells (0: every cell)")
    p.add_argument("--seed", type=int, default=20)
    p.add_argument("--rtol", type=float, default=1e-12)
    p.add_argument("--workers", type=int, default=3)
    p.add_argument("--batch", type=int, default=500)
    p.add_argument("--out", required=True)
    o = p.parse_args()
    n, r = o.cells, o.refine
    cells = np.arange(n * n)
    if o.sample:
        cells = np.sort(np.random.default_rng(o.seed).choice(n * n, size=o.sample, replace=False))
    i, j = cells % n, cells // n
    h = WIDTH / n
    sub = (np.arange(r) + 0.5) / r
    sx, sy = np.meshgrid(sub, sub, indexing="xy")
    px = (LO + (i[:, None] + sx.ravel()[None, :]) * h).ravel()
    py = (LO + (j[:, None] + sy.ravel()[None, :]) * h).ravel()
    points = np.stack([px, py], axis=1)
    batches = [(points[s:s + o.batch], o.rtol) for s in range(0, len(points), o.batch)]
    with Pool(o.workers) as pool:
        parts = pool.map(follow, batches)
    label = np.concatenate([q[0] for q in parts])
    arrival = np.concatenate([q[1] for q in parts])
    np.savez_compressed(o.out, cell=np.repeat(cells + 1, r * r), point=points, label=label, arrival=arrival)
    counts = np.bincount(label, minlength=3)
    print(f"{len(points)} points: left {counts[1] / len(points):.5f}, right {counts[2] / len(points):.5f}, "
          f"none {counts[0] / len(points):.5f}")


if __name__ == "__main__":
    main()
