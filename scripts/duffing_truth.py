#!/usr/bin/env python3
"""Point-wise truth for the forced Duffing oscillator, computed with SciPy alone.

x'' + d x' + beta x + x^3 = f cos(omega t) with omega 1, f 0.2, d 0.15, beta -1.
Writes the two well attractors (fixed points of the stroboscopic map, located by
a root solve of the flow over one forcing period, and their Floquet multipliers
from the variational equation) and, for 300 cells of a 100 x 100 grid over
[-2.2, 2.2]^2 drawn with a fixed seed, the attractor each cell centre's orbit
ends on (0: it leaves every bound). Usage: duffing_truth.py OUTPUT.csv
"""
import sys

import numpy as np
from scipy.integrate import solve_ivp
from scipy.optimize import fsolve

OMEGA, F, D, BETA = 1.0, 0.2, 0.15, -1.0
T = 2.0 * np.pi / OMEGA
TOL = dict(method="DOP853", rtol=1e-11, atol=1e-12)


def rhs(t, y):
    x, v = y[0], y[1]
    out = [v, F * np.cos(OMEGA * t) - D * v - BETA * x - x ** 3]
    if len(y) == 6:  # with the variational equation
        J = np.array([[0.0, 1.0], [-BETA - 3.0 * x * x, -D]])
        M = J @ y[2:].reshape(2, 2)
        out += list(M.ravel())
    return out


def period_map(y):
    return solve_ivp(rhs, (0.0, T), y, **TOL).y[:, -1]


def fixed_point(guess):
    p = fsolve(lambda y: period_map(y) - y, guess, xtol=1e-13)
    m = solve_ivp(rhs, (0.0, T), list(p) + [1.0, 0.0, 0.0, 1.0], **TOL).y[2:, -1].reshape(2, 2)
    return p, np.linalg.eigvals(m)


def main():
    wells = [fixed_point(g) for g in ([-0.78, 0.03], [1.21, 0.06])]
    n, lo, width = 100, -2.2, 4.4
    rng = np.random.default_rng(20)
    picks = rng.choice(n * n, size=300, replace=False)
    with open(sys.argv[1], "w") as out:
        out.write("# kind,x,v,multiplier modulus 1,multiplier modulus 2\n")
        for p, mult in wells:
            out.write("fixed,%.12f,%.12f,%.12f,%.12f\n" % (p[0], p[1], abs(mult[0]), abs(mult[1])))
        out.write("# cell,x,v,attractor (1, 2: the fixed points above; 0: none)\n")
        for k in sorted(int(c) for c in picks):
            i, j = k % n, k // n
            y = np.array([lo + (i + 0.5) * width / n, lo + (j + 0.5) * width / n])
            label = 0
            for _ in range(400):
                y = period_map(y)
                if not np.all(np.isfinite(y)) or np.max(np.abs(y)) > 1e3:
                    break
                dist = [np.linalg.norm(y - p) for p, _ in wells]
                if min(dist) < 1e-3:
                    label = 1 + int(np.argmin(dist))
                    break
            out.write("cell,%d,%.17g,%.17g,%d\n" % (1 + k, y[0] * 0 + lo + (i + 0.5) * width / n,
                                                     lo + (j + 0.5) * width / n, label))


if __name__ == "__main__":
    main()
