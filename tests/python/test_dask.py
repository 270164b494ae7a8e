"""pallemo.dask on a distributed LocalCluster of two worker processes: arrays chunked unevenly, the
upper one placed at an offset that cuts the lower one's chunks, equal to the package's in-memory
result; lazy until computed; a graph of nothing but data and the package's functions, whose tasks
load the module in the workers; a zarr array composited into another; arguments refused before
any graph is made."""
import os
import pickle
import sys

import dask
import dask.array as da
import numpy as np
import pytest
import zarr
from distributed import Client, LocalCluster

import pallemo
import pallemo.dask
from conftest import picture


@pytest.fixture(scope="module")
def client():
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                           silence_logs=40)
    with cluster, Client(cluster) as c:
        yield c


def uneven(a, rows, columns):
    return da.from_array(a, chunks=(rows, columns) + a.shape[2:])


# (what, command, upper samples, lower samples, upper chunks, lower chunks, x, y)
CASES = [
    ("colour-alpha over colour, cutting chunks", "merge", 4, 3, ((50, 17, 63), (90, 31, 80)),
     ((40, 77, 23, 60), (100, 45, 118)), 37, -25),
    ("grey-alpha over colour-alpha, samples chunked apart", "blend", 2, 4, ((130,), (1, 200)),
     ((199, 1), (13, 150, 100)), -60, 70),
    ("grey over grey-alpha, reaching past every edge", "merge", 1, 2, ((300,), (300,)), ((100, 100), (131, 132)),
     -40, -50),
    ("an opaque one beside the lower image", "blend", 3, 3, ((20,), (20,)), ((64, 136), (263,)), 263, 0),
]


@pytest.mark.parametrize("what,command,us,ls,upper_chunks,lower_chunks,x,y", CASES, ids=[c[0] for c in CASES])
def test_uneven_chunks_at_an_offset_equal_the_in_memory_result(client, rng, what, command, us, ls, upper_chunks,
                                                              lower_chunks, x, y):
    uh, uw = sum(upper_chunks[0]), sum(upper_chunks[1])
    upper, lower = picture(rng, uh, uw, us), picture(rng, 200, 263, ls)
    if us in (2, 4) and what.startswith("grey-alpha"):
        upper_d = da.from_array(upper, chunks=upper_chunks + ((1, 1),))  # each sample a chunk of its own
    else:
        upper_d = uneven(upper, *upper_chunks)
    lower_d = uneven(lower, *lower_chunks)
    f, fd = (pallemo.blend, pallemo.dask.blend) if command == "blend" else (pallemo.merge, pallemo.dask.merge)
    args, args_d = ((lower, upper), (lower_d, upper_d)) if command == "blend" else ((upper, lower), (upper_d, lower_d))
    want = f(*args, "gray", x=x, y=y, opacity=90)
    result = fd(*args_d, "gray", x=x, y=y, opacity=90)
    assert result.chunks[:2] == lower_d.chunks[:2]
    assert result.shape == want.shape
    np.testing.assert_array_equal(result.compute(), want)
    # Nothing in the graph needs more than pickle to reach a worker.
    pickle.dumps(dict(result.__dask_graph__()))


def test_the_tasks_run_in_the_workers(client, rng):
    lower = uneven(picture(rng, 120, 120, 4), (30,) * 4, (40,) * 3)
    upper = uneven(picture(rng, 100, 100, 4), (50, 50), (50, 50))
    pallemo.dask.merge(upper, lower, x=10, y=10).compute()
    loaded = client.run(lambda: ("pallemo._native" in sys.modules, os.getpid()))
    assert any(has for has, _ in loaded.values())
    assert os.getpid() not in [pid for _, pid in loaded.values()]


def test_lazy_until_computed(client):
    @dask.delayed
    def never():
        raise AssertionError("computed before compute()")

    lower = da.from_delayed(never(), shape=(50, 60, 3), dtype=np.uint8)
    upper = da.zeros((20, 20, 4), dtype=np.uint8, chunks=10)
    result = pallemo.dask.blend(lower, upper, "niti", x=5)
    assert result.shape == (50, 60, 3)
    with pytest.raises(AssertionError, match="computed before"):
        result.compute()


def test_zarr_to_zarr(client, rng, tmp_path):
    upper, lower = picture(rng, 150, 170, 4), picture(rng, 210, 190, 4)
    zarr.save_array(str(tmp_path / "upper.zarr"), upper, chunks=(64, 64, 4))
    zarr.save_array(str(tmp_path / "lower.zarr"), lower, chunks=(50, 80, 4))
    result = pallemo.dask.merge(da.from_zarr(str(tmp_path / "upper.zarr")), da.from_zarr(str(tmp_path / "lower.zarr")),
                                "gray", x=-30, y=45, opacity=75)
    result.to_zarr(str(tmp_path / "result.zarr"))
    np.testing.assert_array_equal(zarr.open(str(tmp_path / "result.zarr"), mode="r")[:],
                                  pallemo.merge(upper, lower, "gray", x=-30, y=45, opacity=75))


def test_arguments_refused_before_any_graph():
    a = da.zeros((10, 10, 3), dtype=np.uint8)
    with pytest.raises(TypeError, match="canvas has dtype float64"):
        pallemo.dask.blend(a.astype(float), a)
    with pytest.raises(ValueError, match="upper has shape"):
        pallemo.dask.merge(da.zeros((10, 10, 5), dtype=np.uint8), a)
    with pytest.raises(ValueError, match="unknown blend function"):
        pallemo.dask.merge(a, a, "nope")
    with pytest.raises(ValueError, match="opacity must be from 0 to 100"):
        pallemo.dask.blend(a, a, opacity=101)
    with pytest.raises(ValueError, match="threads must be at least 1"):
        pallemo.dask.blend(a, a, threads=0)
