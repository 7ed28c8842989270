"""Basin tables of results, and their files: HDF5 read back with h5py and by tessara.load (files of the first layout, damaged files), JSON summaries."""

import json
import os
import subprocess

import h5py
import numpy as np
import pytest

import tessara
from systems import DOUBLE_WELL_GCM, double_well


@pytest.fixture(scope="module")
def scm():
    return tessara.scm(tessara.models.henon(), center=(0, 0), width=(4, 4), cells=(90, 80))


@pytest.fixture(scope="module")
def gcm():
    return tessara.gcm(tessara.PythonModel(double_well, 2, name="double-well", parameters={"damping": 0.6},
                                           state_names=["x", "v"]),
                       **DOUBLE_WELL_GCM)


@pytest.fixture(params=["scm", "gcm"])
def result(request):
    return request.getfixturevalue(request.param)


def test_the_basin_table_agrees_with_the_arrays(scm):
    table = scm.table
    assert table.grid_cells == 90 * 80 and table.groups == len(scm.periodicity) and not table.markov
    assert [a.id for a in scm.basins] == list(range(1, table.groups))
    assert table.sink.basin_cells == (scm.group == 0).sum()
    centres = scm.cell_centers().reshape(-1, 2)
    for a in scm.basins:
        assert a.basin_cells == (scm.group == a.id).sum()
        assert a.basin_fraction == a.basin_cells / table.grid_cells
        own = scm.periodic_cells[a.id]
        assert a.periodic_cells == len(own) and sum(a.periods) == scm.periodicity[a.id]
        np.testing.assert_allclose(a.centroid, centres[own - 1].mean(axis=0), rtol=1e-12)
        assert all(np.asarray(a.lower) < centres[own - 1].min(axis=0))
    records = scm.basin_records()
    assert records["attractors"][0]["id"] == 1 and records["sink"]["basin_cells"] == table.sink.basin_cells


def test_the_gcm_table_agrees_with_the_markov_arrays(gcm):
    table = gcm.table
    assert table.markov and len(table.persistent_groups) == len(gcm.persistent_groups) == 3
    assert [g.sink for g in table.persistent_groups] == [True, False, False]
    assert [g.id for g in gcm.basins] == [1, 2]
    absorption = gcm.absorption_probability.toarray()[1:]
    for g in table.persistent_groups:
        assert g.size == len(gcm.persistent_groups[g.id]) and g.period == gcm.periods[g.id]
        assert g.most_probable_cells == (gcm.most_probable_group == g.id).sum()
        assert g.absorption_sum == pytest.approx(absorption[:, g.id].sum(), rel=1e-12)
    assert table.boundary_cells == (gcm.domicile > 1).sum() > 0


def test_an_hdf5_file_holds_the_arrays_as_h5py_reads_them(result, tmp_path):
    path = tmp_path / "result.h5"
    result.save(path, datasets="all")
    with h5py.File(path, "r") as f:
        assert f.attrs["format"] == "tessara-cellmap" and f.attrs["method"] == result.method.upper()
        assert f.attrs["model"] == result.model
        assert list(f.attrs["variables"]) == result.state_names
        assert dict(zip(f.attrs["parameter_names"], f.attrs["parameter_values"])) == result.parameters
        np.testing.assert_array_equal(f.attrs["cells_per_dim"], result.cells)
        for name in ("group", "step", "image"):
            assert f[name].shape == result.shape
            np.testing.assert_array_equal(f[name][...], getattr(result, name))
        if result.method == "gcm":
            t = f["transitions"]
            np.testing.assert_array_equal(t["row_start"][...], result.transition_matrix.indptr)
            np.testing.assert_array_equal(t["column"][...], result.transition_matrix.indices)
            np.testing.assert_array_equal(t["probability"][...], result.transition_matrix.data)
            np.testing.assert_array_equal(f["expected_absorption_time"][...], result.expected_absorption_time)
            np.testing.assert_array_equal(f["most_probable_group"][...], result.most_probable_group)


@pytest.mark.parametrize("compression", [0, 4])
def test_a_round_trip_through_hdf5_gives_the_same_result(result, tmp_path, compression):
    path = tmp_path / "result.h5"
    result.save(path, compression=compression, datasets="all")
    loaded = tessara.load(path)
    assert type(loaded) is type(result)
    for name in ("model", "parameters", "state_names", "method", "samples", "merge_passes", "cells", "center",
                 "width"):
        assert getattr(loaded, name) == getattr(result, name), name
    for name in ("group", "step", "image", "periodicity"):
        np.testing.assert_array_equal(getattr(loaded, name), getattr(result, name))
    assert loaded.basin_records() == result.basin_records()
    # The file keeps the attractors of the dynamics, their basins and warnings, the cell groups
    # that are no attractors (kind, location, where their cells lead) and each cell's attractor.
    expected = result.summary()
    if result.dynamics is not None:
        assert loaded.dynamics == expected["dynamics"]
        np.testing.assert_array_equal(loaded.attractor, result.attractor)
        with h5py.File(path, "r") as f:
            np.testing.assert_array_equal(f["attractor"][...], result.attractor)
    else:
        assert loaded.dynamics is None
    assert loaded.summary() == expected
    if result.method == "gcm":
        for name in ("periods", "persistent_group", "most_probable_group", "domicile", "expected_absorption_time"):
            np.testing.assert_array_equal(getattr(loaded, name), getattr(result, name))
        for name in ("transition_matrix", "absorption_probability", "conditional_absorption_time"):
            a, b = getattr(loaded, name), getattr(result, name)
            assert a.shape == b.shape
            for part in ("indptr", "indices", "data"):
                np.testing.assert_array_equal(getattr(a, part), getattr(b, part))
        for a, b in zip(loaded.persistent_groups, result.persistent_groups):
            np.testing.assert_array_equal(a, b)


def test_save_writes_the_chosen_datasets_compressed_in_chunks(gcm, tmp_path):
    # The default leaves the images out; transitions and the Markov results stay for re-analysis.
    gcm.save(tmp_path / "default.h5")
    with h5py.File(tmp_path / "default.h5", "r") as f:
        assert "image" not in f and {"group", "step", "transitions", "most_probable_group"} <= set(f)
        for name in ("group", "step"):
            d = f[name]
            assert d.chunks is not None and d.compression == "gzip" and d.shuffle
            np.testing.assert_array_equal(d[...], getattr(gcm, name))
        assert f.attrs["format_version"] == tessara._tessara.hdf5_layout_version
    np.testing.assert_array_equal(tessara.load(tmp_path / "default.h5").most_probable_group,
                                  gcm.most_probable_group)
    gcm.save(tmp_path / "few.h5", datasets=["group", "step"])
    with h5py.File(tmp_path / "few.h5", "r") as f:
        assert {"group", "step", "groups"} == set(f)
    gcm.save(tmp_path / "plain.h5", compression=0, datasets="image")
    with h5py.File(tmp_path / "plain.h5", "r") as f:
        assert f["image"].chunks is None and {"image", "groups"} == set(f)
    with pytest.raises(ValueError, match="Unknown dataset 'images'"):
        gcm.save(tmp_path / "bad.h5", datasets="group,images")
    assert not (tmp_path / "bad.h5").exists()


def test_a_file_without_images_loads_without_them(scm, tmp_path):
    path = tmp_path / "no-images.h5"
    tessara._tessara.write_hdf5(str(path), scm.grid, scm._run_info(), np.zeros(0, np.uint32), scm._solution)
    loaded = tessara.load(path)
    assert loaded.image is None and loaded.basin_records() == scm.basin_records()
    np.testing.assert_array_equal(loaded.group, scm.group)
    loaded.save(tmp_path / "again.h5")
    with h5py.File(tmp_path / "again.h5", "r") as f:
        assert "image" not in f and f["group"].shape == scm.shape


def test_the_json_summary_is_the_basin_table(gcm, tmp_path):
    path = tmp_path / "summary.json"
    gcm.save_json(path)
    summary = json.loads(path.read_text())
    assert summary == gcm.summary()
    assert summary["method"] == "GCM" and summary["samples_per_dim"] == 3
    assert summary["parameters"] == {"damping": 0.6} and summary["variables"] == ["x", "v"]
    assert [g["most_probable_cells"] for g in summary["persistent_groups"]] == \
        [g.most_probable_cells for g in gcm.table.persistent_groups]


def test_files_that_cannot_be_written_or_read(scm, tmp_path):
    with pytest.raises(tessara.ExportError, match="missing"):
        scm.save(tmp_path / "missing" / "result.h5")
    with pytest.raises(OSError):
        scm.save_json(tmp_path / "missing" / "summary.json")
    assert list(tmp_path.iterdir()) == []
    with h5py.File(tmp_path / "other.h5", "w") as f:
        f.attrs["format"] = "something else"
    with pytest.raises(ValueError, match="not a tessara cell-map file"):
        tessara.load(tmp_path / "other.h5")


@pytest.mark.skipif("TESSARA_MAP" not in os.environ, reason="tessara-map is not built")
@pytest.mark.parametrize("method", ["scm", "gcm"])
def test_tessara_map_files_load_as_the_same_result(method, tmp_path):
    out = tmp_path / "run"
    samples = ["--samples", "2"] if method == "gcm" else []
    subprocess.run([os.environ["TESSARA_MAP"], "run", "--model", "duffing", "--param", "f=0.25", "--cells", "48,40",
                    "--method", method, *samples, "--quiet", "--out", str(out)], check=True)
    loaded = tessara.load(out / "cells.h5")
    box = dict(center=(0, 0), width=(4, 4), cells=(48, 40))
    model = tessara.models.duffing(f=0.25)
    result = tessara.gcm(model, samples=2, **box) if method == "gcm" else tessara.scm(model, **box)
    # The same attractors of the dynamics as tessara-map's, and the file keeps all of the summary:
    # the cell groups that are no attractors and the quasi-persistent groups' exit distributions too.
    assert json.loads((out / "summary.json").read_text()) == result.summary()
    assert loaded.summary() == result.summary()
    np.testing.assert_array_equal(loaded.group, result.group)
    np.testing.assert_array_equal(loaded.step, result.step)


FIXTURES = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "io", "fixtures")


@pytest.mark.parametrize("name, box, samples", [("scm-v1", dict(center=(0, 0), width=(4, 4), cells=(10, 10)), None),
                                                ("gcm-v1", dict(center=(0, 0), width=(2.6, 1), cells=(12, 8)), 2)])
def test_files_of_the_first_layout_load_as_the_run_they_hold(name, box, samples):
    loaded = tessara.load(os.path.join(FIXTURES, name + ".h5"))
    model = tessara.models.duffing()
    # Version 1 had no attractors of the dynamics: the run as it held it is the one without them (and
    # with that release's quasi-persistence threshold).
    again = (tessara.gcm(model, samples=samples, attractors=False, quasi_threshold=1e6, **box) if samples
             else tessara.scm(model, attractors=False, **box))
    with open(os.path.join(FIXTURES, name + ".json")) as f:
        written = json.load(f)
    # The summary beside it, of the release and the layout version that wrote both.
    assert (written.pop("tessara_version"), written.pop("format_version")) == ("0.2.0", 1)
    fresh = again.summary()
    # A fresh run also holds the attractors of the dynamics, which the first layout did not store.
    fresh.pop("dynamics", None)
    for summary in (loaded.summary(), fresh):
        summary.pop("tessara_version")
        summary.pop("format_version")
        if samples:
            # Format 3 keeps the dominant map's sink and groups under their own names; its attractors
            # and quasi-persistent groups are new.
            assert summary.pop("quasi_persistent_groups") == []
            assert [a["group"] for a in summary["attractors"]] == [g["id"] for g in written["persistent_groups"]
                                                                   if not g["sink"]]
            summary["sink"] = summary.pop("dominant_map_sink")
            summary["attractors"] = summary.pop("dominant_map_groups")
        assert summary == written
    for name in ("image", "group", "step"):
        np.testing.assert_array_equal(getattr(loaded, name), getattr(again, name))
    if samples:
        np.testing.assert_array_equal(loaded.expected_absorption_time, again.expected_absorption_time)
        np.testing.assert_array_equal(loaded.most_probable_group, again.most_probable_group)
        np.testing.assert_array_equal(loaded.absorption_probability.toarray(), again.absorption_probability.toarray())


def test_damaged_or_missing_files_are_refused_by_name(scm, tmp_path):
    with pytest.raises(FileNotFoundError):
        tessara.load(tmp_path / "missing.h5")
    path = tmp_path / "damaged.h5"
    scm.save(path)
    with h5py.File(path, "r+") as f:
        start = f["groups/periodic_cell_start"][...]
        start[-1] += 7
        del f["groups/periodic_cell_start"]
        f["groups/periodic_cell_start"] = start
    with pytest.raises(tessara.ReadError, match="'groups/periodic_cell_start' does not run from 0"):
        tessara.load(path)
    assert issubclass(tessara.ReadError, ValueError)
    info = dict(scm._run_info(), method="GCM")
    tessara._tessara.write_hdf5(str(tmp_path / "bare.h5"), scm.grid, info, scm._image, scm._solution)
    with pytest.raises(tessara.ReadError, match="without its transitions"):
        tessara.load(tmp_path / "bare.h5")
