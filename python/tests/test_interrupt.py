"""Stopping a long mapping: Ctrl-C (SIGINT) and a progress callback, with the interpreter usable after."""

import os
import signal
import threading

import numpy as np
import pytest

import tessara

# A grid the Duffing map needs minutes for on one thread; it is stopped long before.
LONG = dict(center=(0.0, 0.0), width=(4.0, 4.0), cells=(2000, 2000))


def interrupt_after(seconds, send):
    timer = threading.Timer(seconds, send)
    timer.start()
    return timer


def still_works():
    result = tessara.scm(tessara.models.henon(), center=(0, 0), width=(4, 4), cells=(20, 20))
    return result.group.shape == (20, 20)


@pytest.mark.parametrize("send", [lambda: os.kill(os.getpid(), signal.SIGINT),
                                  lambda: signal.raise_signal(signal.SIGINT)], ids=["kill", "raise_signal"])
def test_ctrl_c_stops_a_built_in_model(send):
    reports = []
    timer = interrupt_after(0.2, send)
    with pytest.raises(KeyboardInterrupt):
        tessara.scm(tessara.models.duffing(), threads=1, progress=lambda done, total: reports.append(done),
                    **LONG)
    timer.join()
    # The mapping stopped at its first reports, far from the 4e6 cells.
    assert reports and max(reports) < 2000 * 2000 // 10
    assert still_works()


def test_ctrl_c_stops_a_python_model():
    calls = []

    def slow(states):
        calls.append(len(states))
        threading.Event().wait(0.01)
        return states.copy()

    timer = interrupt_after(0.2, lambda: os.kill(os.getpid(), signal.SIGINT))
    with pytest.raises(KeyboardInterrupt):
        tessara.scm(tessara.PythonModel(slow, 2, batch=1000), **LONG)
    timer.join()
    assert 0 < len(calls) < 4000 // 10
    assert still_works()


@pytest.mark.parametrize("method", ["scm", "gcm"])
def test_ctrl_c_stops_a_python_model_while_its_orbits_are_followed(method):
    # One call maps the grid; every later one, from the attractor stage, is slow, and the first of
    # them sends Ctrl-C.
    calls, reports = [], []

    def slow_orbits(states):
        calls.append(len(states))
        if len(calls) == 2:
            os.kill(os.getpid(), signal.SIGINT)
        if len(calls) > 1:
            threading.Event().wait(0.002)
        x, y = states[:, 0], states[:, 1]
        return np.column_stack(((1.0 - (1.4 * x) * x) + y, 0.3 * x))

    cells = (200, 200)
    extra = dict(samples=2) if method == "gcm" else {}
    with pytest.raises(KeyboardInterrupt):
        getattr(tessara, method)(tessara.PythonModel(slow_orbits, 2, batch=10 ** 6), center=(0, 0), width=(4, 4),
                                 cells=cells, progress=lambda done, total: reports.append(done), **extra)
    made = len(calls)
    assert max(reports) == cells[0] * cells[1]  # the mapping was done
    # Stopped within the first of the hundred thousand calls the stage makes, and none after.
    assert 2 <= made < 5000
    assert still_works() and len(calls) == made


def test_ctrl_c_stops_a_gcm_mapping():
    timer = interrupt_after(0.2, lambda: os.kill(os.getpid(), signal.SIGINT))
    with pytest.raises(KeyboardInterrupt):
        tessara.gcm(tessara.models.duffing(), samples=3, threads=1, **LONG)
    timer.join()
    assert still_works()


def test_progress_returning_false_cancels():
    with pytest.raises(tessara.Cancelled):
        tessara.scm(tessara.models.duffing(), threads=1, progress=lambda done, total: False, **LONG)
    assert still_works()


def test_progress_that_raises_stops_with_its_exception():
    def progress(done, total):
        raise LookupError(f"{done} of {total}")

    with pytest.raises(LookupError, match=f"of {2000 * 2000}"):
        tessara.scm(tessara.models.duffing(), threads=1, progress=progress, **LONG)
    assert still_works()


def test_progress_reports_up_to_the_total():
    reports = []
    tessara.scm(tessara.models.henon(), center=(0, 0), width=(4, 4), cells=(300, 300),
                progress=lambda done, total: reports.append((done, total)))
    assert reports and all(total == 300 * 300 and 0 <= done <= total for done, total in reports)
