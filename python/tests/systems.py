"""Maps in NumPy that the Python tests share."""

import numpy as np


def henon(states):
    """The Hénon map (a = 1.4, b = 0.3), evaluated in the order of the C++ model."""
    x, y = states[:, 0], states[:, 1]
    return np.column_stack(((1.0 - (1.4 * x) * x) + y, 0.3 * x))


def double_well(states):
    """A damped particle in the double well x - x^3, one semi-implicit Euler step: attractors at x = +-1."""
    x, v = states[:, 0], states[:, 1]
    v1 = v + 0.4 * (x - x * x * x - 0.6 * v)
    return np.column_stack((x + 0.4 * v1, v1))


# A GCM of the double well whose wells are two persistent groups with a
# transient component of more than one cell between them.
DOUBLE_WELL_GCM = dict(center=(0, 0), width=(3.2, 2.4), cells=(64, 48), samples=3)
