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


def test_chunks_of_no_rows_after_a_boolean_mask(client, rng):
    # Rows picked by a mask that leaves a chunk of each array empty: unknown sizes until computed.
    lower_np, upper_np = picture(rng, 60, 50, 4), picture(rng, 40, 30, 3)
    keep_lower = np.ones(60, bool)
    keep_lower[10:20] = False  # the second chunk of 10 rows
    keep_upper = np.ones(40, bool)
    keep_upper[8:16] = False
    # A mask that is itself a Dask array, as one computed from the pixels is.
    lower = da.from_array(lower_np, chunks=(10, 25, 4))[da.from_array(keep_lower, chunks=10)]
    upper = da.from_array(upper_np, chunks=(8, 15, 3))[da.from_array(keep_upper, chunks=8)]
    with pytest.raises(ValueError, match=r"lower has chunks of unknown size .* call its compute_chunk_sizes\(\)"):
        pallemo.dask.merge(da.from_array(upper_np), lower)
    with pytest.raises(ValueError, match=r"layer has chunks of unknown size .* call its compute_chunk_sizes\(\)"):
        pallemo.dask.blend(da.from_array(lower_np), upper)
    lower.compute_chunk_sizes()
    upper.compute_chunk_sizes()
    assert 0 in lower.chunks[0] and 0 in upper.chunks[0]
    for x, y in ((5, -3), (0, 8), (-7, 20)):
        result = pallemo.dask.merge(upper, lower, "gray", x=x, y=y)
        assert result.chunks[0] == lower.chunks[0]
        np.testing.assert_array_equal(result.compute(), pallemo.merge(upper_np[keep_upper], lower_np[keep_lower],
                                                                      "gray", x=x, y=y))
        result = pallemo.dask.blend(lower[..., :3], upper, "niti", x=x, y=y)
        np.testing.assert_array_equal(result.compute(), pallemo.blend(lower_np[keep_lower][..., :3],
                                                                      upper_np[keep_upper], "niti", x=x, y=y))


def test_masked_chunks_refused_when_the_array_is_made():
    a = da.zeros((10, 10, 3), dtype=np.uint8)
    with pytest.raises(TypeError, match="upper is a masked array"):
        pallemo.dask.merge(da.ma.masked_equal(a, 0), a)


def peak_chunks_held(folder, width, chunk=16, rows=6):
    """The most chunks' bytes held at once while a zarr-to-zarr merge runs on Dask's synchronous
    scheduler, the upper image placed so that each of its chunks lies over two rows and two
    columns of lower chunks."""
    from dask.callbacks import Callback

    class Held(Callback):
        peak = 0

        def _posttask(self, key, result, dsk, state, worker_id):
            held = sum(v.nbytes for v in state["cache"].values() if isinstance(v, np.ndarray))
            self.peak = max(self.peak, held)

    rng = np.random.default_rng(width)
    for name in ("upper", "lower"):
        zarr.save_array(str(folder / f"{name}{width}.zarr"), rng.integers(0, 256, (rows * chunk, width, 4), np.uint8),
                        chunks=(chunk, chunk, 4))
    upper, lower = (da.from_zarr(str(folder / f"{name}{width}.zarr")) for name in ("upper", "lower"))
    out = zarr.zeros(lower.shape, chunks=(chunk, chunk, 4), dtype=np.uint8)
    held = Held()
    with held:
        pallemo.dask.merge(upper, lower, x=chunk // 3, y=-chunk // 2 - 3).store(out, scheduler="sync", lock=False)
    np.testing.assert_array_equal(out[:], pallemo.merge(upper.compute(), lower.compute(), x=chunk // 3,
                                                        y=-chunk // 2 - 3))
    return held.peak / (chunk * chunk * 4)


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_memory_is_a_few_chunks_whatever_the_width(tmp_path):
    # An upper chunk read from a store is read again by the next row of lower chunks rather than
    # kept for it: what is held does not grow with the number of chunks across.
    narrow, wide = peak_chunks_held(tmp_path, 8 * 16), peak_chunks_held(tmp_path, 32 * 16)
    assert wide <= narrow + 1 and wide < 8, (narrow, wide)
