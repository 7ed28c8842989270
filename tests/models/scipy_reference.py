"""Independent images of model-file test cases by SciPy's DOP853 with tight tolerances.

Usage: scipy_reference.py CASE FILE TOLERANCE. FILE holds one line per state,
"x1 ... xn | y1 ... yn": the state and tessara's image of it (nan for the sink).
Exits 1 and names the worst state when an image differs by more than
TOLERANCE * max(1, |reference|) in any coordinate, or where the sinks differ.
"""
import math
import sys

import numpy as np
from scipy.integrate import solve_ivp

TIGHT = dict(method="DOP853", rtol=1e-12, atol=1e-12)


def lorenz(t, s):
    x, y, z = s
    return [10.0 * (y - x), x * (28.0 - z) - y, x * y - 8.0 / 3.0 * z]


def duffing(t, s):
    x, v = s
    return [v, 0.2 * math.cos(t) - 0.15 * v + x - x**3]


def pendulum(t, s):
    theta, omega = s
    return [omega, 1.2 - 0.5 * omega - math.sin(theta)]


def wrap(v, lower, upper):
    return lower + (v - lower) % (upper - lower)


def henon_like(state):
    x, y = state
    return [math.sin(x) + 0.5 * y * y, x - math.atan2(y, 2.0)]


def flow(rhs, x, time):
    return solve_ivp(rhs, [0.0, time], x, **TIGHT).y[:, -1]


def lorenz_section(free):
    """Next upward crossing of z = 27 from (x, y, 27), within time 20."""
    def event(t, s):
        return s[2] - 27.0
    event.direction = 1
    event.terminal = True
    # Past the start first, which lies on the section itself.
    start = solve_ivp(lorenz, [0.0, 1e-6], [free[0], free[1], 27.0], **TIGHT).y[:, -1]
    r = solve_ivp(lorenz, [1e-6, 20.0], start, events=event, **TIGHT)
    if len(r.t_events[0]) == 0:
        return [math.nan, math.nan]
    return list(r.y_events[0][0][:2])


CASES = {
    "map": henon_like,
    "flow": lambda x: flow(lorenz, x, 0.5),
    "stroboscopic": lambda x: flow(duffing, x, 2.0 * math.pi),
    "periodic": lambda x: (lambda s: [wrap(s[0], -math.pi, math.pi), s[1]])(flow(pendulum, x, 2.0)),
    "poincare": lorenz_section,
}


def main():
    case, path, tolerance = sys.argv[1], sys.argv[2], float(sys.argv[3])
    worst = (0.0, None)
    for line in open(path):
        left, right = line.split("|")
        state = [float(v) for v in left.split()]
        image = np.array([float(v) for v in right.split()])
        reference = np.array(CASES[case](state), dtype=float)
        if np.isnan(reference).any() or np.isnan(image).any():
            if not (np.isnan(reference).all() and np.isnan(image).all()):
                print(f"{case}: {state}: tessara {image}, scipy {reference}")
                return 1
            continue
        difference = np.abs(image - reference)
        if case == "periodic":  # the angle is compared on the circle
            difference[0] = min(difference[0], 2.0 * math.pi - difference[0])
        error = np.max(difference / np.maximum(1.0, np.abs(reference)))
        if error > worst[0]:
            worst = (error, (state, image, reference))
    if worst[0] > tolerance:
        print(f"{case}: error {worst[0]:.3g} > {tolerance:g} at {worst[1]}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
