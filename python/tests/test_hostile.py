"""Hostile arguments and crafted files: refused before any work, with the command line's limits and messages."""

import numpy as np
import pytest

import tessara


class Recorder:
    """A Python model that notes whether the mapping ever called it."""

    def __init__(self):
        self.called = False

    def __call__(self, states):
        self.called = True
        return states


BOX = {"center": (0.0, 0.0), "width": (4.0, 4.0)}

ARGUMENTS = [
    ("scm", {"cells": (65535, 65535)}, tessara._tessara.OutOfMemory, r"^Not enough memory: the grid needs about [0-9.]+ GiB, "),
    ("gcm", {"cells": (20000, 20000), "samples": 8}, MemoryError, "Not enough memory: the grid needs about"),
    ("scm", {"cells": (70000, 70000)}, ValueError, r"give more than 4294967294 cells"),
    ("scm", {"cells": (10.5, 10)}, ValueError, "cells must be a whole number, got 10.5"),
    ("scm", {"cells": (10, 10), "merge": 10**12}, ValueError,
     "merge must be 'auto' or at most 1000000 passes, got 1000000000000"),
    ("scm", {"cells": (10, 10), "merge": "twice"}, ValueError, "merge must be a whole number, got 'twice'"),
    ("scm", {"cells": (10, 10), "threads": 100000}, ValueError, "threads must be at most 4096, got 100000"),
    ("scm", {"cells": (10, 10), "threads": "4"}, ValueError, "threads must be a whole number, got '4'"),
    ("gcm", {"cells": (10, 10), "samples": 1001}, ValueError, "samples must be at most 1000, got 1001"),
    ("gcm", {"cells": (10, 10), "samples": 0}, ValueError, "samples must be a positive number"),
]


@pytest.mark.parametrize("method, arguments, error, message", ARGUMENTS,
                         ids=[f"{m}-{'-'.join(a)}-{e.__name__}" for m, a, e, _ in ARGUMENTS])
def test_arguments_are_checked_before_any_work(method, arguments, error, message):
    model = Recorder()
    if method == "gcm":
        arguments.setdefault("samples", 2)
    with pytest.raises(error, match=message):
        getattr(tessara, method)(model, **BOX, **arguments)
    assert not model.called


def test_the_limits_themselves_are_accepted():
    model = Recorder()
    r = tessara.scm(model, **BOX, cells=(4, 4), merge=1000000, threads=np.int64(2))
    assert model.called and r.cells == (4, 4)
    g = tessara.gcm(tessara.models.henon(), **BOX, cells=(3, 3), samples=2.0, threads=1)
    assert g.samples == 2


def _crafted(tmp_path, damage):
    """A small GCM result saved, then changed with h5py."""
    import h5py

    path = tmp_path / "cells.h5"
    tessara.gcm(tessara.models.henon(), center=(0, 0), width=(3, 3), cells=(8, 8), samples=2, threads=1).save(path)
    with h5py.File(path, "r+") as f:
        damage(f)
    return path


def _replace(name, values):
    def damage(f):
        dtype = f[name].dtype
        del f[name]
        f[name] = np.asarray(values, dtype=dtype)
    return damage


def _attribute(group, name, value):
    def damage(f):
        f[group].attrs[name] = np.uint64(value)
    return damage


def _offsets_far_past_the_cells(name):
    def damage(f):
        start = f[name][...].copy()
        start[1] = 100000000
        _replace(name, start)(f)
    return damage


FILES = [
    ("periodic-offsets", _offsets_far_past_the_cells("groups/periodic_cell_start"), "periodic_cell_start"),
    ("persistent-offsets", _offsets_far_past_the_cells("persistent_groups/cell_start"), "persistent"),
    ("quasi-count", _attribute("persistent_groups", "quasi_persistent_groups", 10**8), "quasi"),
]


@pytest.mark.parametrize("damage, named", [f[1:] for f in FILES], ids=[f[0] for f in FILES])
def test_crafted_files_are_refused_by_name(tmp_path, damage, named):
    path = _crafted(tmp_path, damage)
    with pytest.raises(ValueError, match=named):
        tessara.load(path)


def test_messages_escape_control_characters():
    with pytest.raises(ValueError) as refused:
        tessara.models.henon(**{"c\x1b[31m": 1.0})
    assert "'c\\x1b[31m'" in str(refused.value) and "\x1b" not in str(refused.value)
