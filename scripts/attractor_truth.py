#!/usr/bin/env python3
"""Reference attractors for the identification tests, computed with SciPy alone.

Forced Duffing oscillator x'' + d x' + beta x + x^3 = f cos(omega t) (omega 1,
d 0.15, beta -1): the stable periodic orbits of the stroboscopic map at f 0.1,
0.12 and 0.25, some of which a coarse cell map misses, located by a root solve of F^p(x) - x
over p forcing periods, with the moduli of their Floquet multipliers.

Brake x' = v, v' = -alpha^2 x + g beta v - N ((Vbelt beta - MU0) - beta v),
N = D v rounded toward zero to a multiple of Res (alpha 1, beta 0.1, D -10,
MU0 0.3, Vbelt 1, Res 0.5, g 9.81): the states, one sampling period (0.1)
apart, of an orbit on its attractor after a transient of 100 time units, by
classical Runge-Kutta with a fixed step (NumPy).

Usage: attractor_truth.py BRAKE.csv  (the Duffing orbits go to the terminal)
"""
import sys

import numpy as np
from scipy.integrate import solve_ivp
from scipy.optimize import fsolve

TOL = dict(method="DOP853", rtol=1e-11, atol=1e-12)


def duffing(f):
    def rhs(t, y):
        x, v = y[0], y[1]
        out = [v, f * np.cos(t) - 0.15 * v + x - x ** 3]
        if len(y) == 6:
            J = np.array([[0.0, 1.0], [1.0 - 3.0 * x * x, -0.15]])
            out += list((J @ y[2:].reshape(2, 2)).ravel())
        return out
    return rhs


def periodic_orbit(f, guess, p):
    rhs = duffing(f)
    T = 2.0 * np.pi

    def power(y):
        return solve_ivp(rhs, (0.0, p * T), y, **TOL).y[:, -1]

    x = fsolve(lambda y: power(y) - y, guess, xtol=1e-13)
    m = solve_ivp(rhs, (0.0, p * T), list(x) + [1.0, 0.0, 0.0, 1.0], **TOL).y[2:, -1].reshape(2, 2)
    points = [x]
    for _ in range(p - 1):
        points.append(solve_ivp(rhs, (0.0, T), points[-1], **TOL).y[:, -1])
    return points, sorted(abs(np.linalg.eigvals(m)), reverse=True)


def brake_rate(t, y):
    alpha, beta, D, mu0, vbelt, res, g = 1.0, 0.1, -10.0, 0.3, 1.0, 0.5, 9.81
    x, v = y
    N = res * np.trunc(D * v / res)
    return [v, -alpha * alpha * x + g * beta * v - N * ((vbelt * beta - mu0) - v * beta)]


def main():
    cases = [(0.1, [-0.9, 0.013], 1), (0.1, [1.099, 0.018], 1), (0.1, [0.486, 0.419], 1), (0.1, [-0.7, 0.54], 1),
             (0.12, [-0.879, 0.016], 1), (0.12, [1.12, 0.023], 1), (0.12, [-0.914, 0.652], 1),
             (0.12, [0.328, 0.286], 1), (0.25, [0.48, 0.34], 3), (0.25, [-0.66, 0.04], 1), (0.25, [1.29, 0.12], 1)]
    for f, guess, p in cases:
        points, moduli = periodic_orbit(f, guess, p)
        print(f"duffing f {f} period {p}: " + ", ".join(f"({q[0]:.9f}, {q[1]:.9f})" for q in points)
              + "  |multipliers| " + ", ".join(f"{m:.6f}" for m in moduli))
    # The quantised force jumps where the orbit slides, and an adaptive step
    # halves itself at every crossing without end: classical Runge-Kutta with a
    # fixed step of 1e-4 (a thousandth of the sampling period) follows the
    # chattering instead.
    h, per_sample = 1e-4, 1000
    y = np.array([0.03, 0.0])
    samples = []
    for k in range(1600):
        for _ in range(per_sample):
            k1 = np.array(brake_rate(0.0, y))
            k2 = np.array(brake_rate(0.0, y + 0.5 * h * k1))
            k3 = np.array(brake_rate(0.0, y + 0.5 * h * k2))
            k4 = np.array(brake_rate(0.0, y + h * k3))
            y = y + h / 6.0 * (k1 + 2.0 * k2 + 2.0 * k3 + k4)
        if k >= 1000:
            samples.append(y.copy())
    np.savetxt(sys.argv[1], np.array(samples), fmt="%.9f", delimiter=",", header="x,v", comments="")


if __name__ == "__main__":
    main()
