#!/usr/bin/env python3
"""Point-wise truth for the digitally controlled inverted pendulum with dry friction.

x'' + 2 delta x' - alpha^2 x = -(u + F sign(v)), the control u = P x + D v
rounded toward zero to a whole number and held over each sampling period
(P 3, D 2, alpha 1, delta 0.1, F 0.3), integrated here from the equations of
motion: each stretch of constant friction by the matrix exponential of the
augmented linear system (SciPy), the instants of zero velocity by a root
bracket and Brent's method. At zero velocity the pendulum sticks for the
rest of the period where friction holds it, |alpha^2 x - u| < F; otherwise
it moves on with the friction reversed.

The points of rest: x with |alpha^2 x - trunc(P x)| < F, v = 0, which for
these values is the open segment -0.3 < x < 0.3 (u = 0 there; |x - u| >= 2/3
for every other whole u near x = u / 3). An orbit that comes to rest there
stays; one that leaves the box (default [-1, 1] x [-2, 2]) ends in the sink.

Usage: pendulum_rest_truth.py CELLS_X CELLS_V SAMPLES [SEED]
prints the share of SAMPLES random cell centres of the CELLS_X x CELLS_V
grid whose orbit comes to rest on the segment, with its 95 % sampling
interval, and the coordinates and fates of the sampled centres to stdout
as 'ix iv fate' lines (fate 1: the segment, 0: the sink, -1: undecided).
"""
import sys

import numpy as np
from scipy.linalg import expm
from scipy.optimize import brentq

ALPHA, DELTA, P, D, F = 1.0, 0.1, 3.0, 2.0, 0.3
A = np.array([[0.0, 1.0], [ALPHA * ALPHA, -2.0 * DELTA]])
CENTER, WIDTH = np.array([0.0, 0.0]), np.array([2.0, 4.0])


def flow(state, force, t):
    """The state after time t under x'' = alpha^2 x - 2 delta x' - force."""
    M = np.zeros((3, 3))
    M[:2, :2] = A
    M[1, 2] = -force
    return (expm(M * t) @ np.array([state[0], state[1], 1.0]))[:2]


def period(state, u):
    """One sampling period with the control u held."""
    t, s = 0.0, np.array(state, dtype=float)
    while t < 1.0:
        if s[1] == 0.0:
            push = ALPHA * ALPHA * s[0] - u
            if abs(push) < F:
                return np.array([s[0], 0.0])  # friction holds it for the rest of the period
            sigma = 1.0 if push > 0.0 else -1.0
        else:
            sigma = 1.0 if s[1] > 0.0 else -1.0
        force = u + sigma * F
        # The first instant the velocity comes back to zero, bracketed on a fine mesh.
        left = 1.0 - t
        mesh = np.linspace(0.0, left, 65)[1:]
        velocity = [flow(s, force, m)[1] * sigma for m in mesh]
        stop = next((k for k, w in enumerate(velocity) if w <= 0.0), None)
        if stop is None:
            return flow(s, force, left)
        low = mesh[stop - 1] if stop > 0 else 0.0
        tau = brentq(lambda m: flow(s, force, m)[1], max(low, 1e-15), mesh[stop], xtol=1e-15) \
            if velocity[stop] < 0.0 else mesh[stop]
        s = flow(s, force, tau)
        s[1] = 0.0
        t += tau
    return s


def control(state):
    h = P * state[0] + D * state[1]
    return float(np.trunc(h))


def fate(state, steps=400):
    """1: at rest on the segment, 0: left the box, -1: neither after `steps` periods."""
    s = np.array(state, dtype=float)
    for _ in range(steps):
        if s[1] == 0.0 and abs(ALPHA * ALPHA * s[0] - control(s)) < F:
            return 1
        s = period(s, control(s))
        if np.any(np.abs(s - CENTER) > WIDTH / 2):
            return 0
    return -1


def main():
    nx, nv, samples = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    rng = np.random.default_rng(seed)
    size = WIDTH / np.array([nx, nv])
    picks = rng.choice(nx * nv, size=samples, replace=False)
    fates = []
    for k in picks:
        ix, iv = k % nx, k // nx
        centre = CENTER - WIDTH / 2 + (np.array([ix, iv]) + 0.5) * size
        f = fate(centre)
        fates.append(f)
        print(ix, iv, f)
    fates = np.array(fates)
    share = np.mean(fates == 1)
    half = 1.96 * np.sqrt(share * (1.0 - share) / samples)
    print(f"segment {share:.5f} +- {half:.5f}, sink {np.mean(fates == 0):.5f}, undecided {np.sum(fates == -1)}",
          file=sys.stderr)


if __name__ == "__main__":
    main()
