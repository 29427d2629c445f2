#!/usr/bin/python3
"""Writes the NumPy fixtures of the data profiler's tests, once, with Debian's
python3-numpy, and checks each against numpy.load. The tests read the files
written here; they need no Python.

    apt-get install -y --no-install-recommends python3-numpy
    /usr/bin/python3 tests/quorb_delegate/npy/make_fixtures.py
"""
import io
import os
import zipfile

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))


def path(name):
    return os.path.join(here, name)


def npy_bytes(array, version=None):
    out = io.BytesIO()
    np.lib.format.write_array(out, array, version=version, allow_pickle=False)
    return out.getvalue()


def same(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")


arrays = {
    # float64 (3, 4): a NaN, an all-zero row
    "f8_3x4.npy": (np.array([[1.5, 2.0, -3.0, 4.0], [0.0, 0.0, 0.0, 0.0], [np.nan, 1.0, 2.0, 3.0]], dtype="<f8"), None),
    # big-endian int32 in format version 2
    "i4_big_v2.npy": (np.array([[1, -2, 3], [70000, 5, -6]], dtype=">i4"), (2, 0)),
    # Fortran order, int64 (2, 3)
    "i8_fortran.npy": (np.asfortranarray(np.arange(6, dtype="<i8").reshape(2, 3)), None),
    # strings: named, not read
    "u10.npy": (np.array(["alpha", "beta"], dtype="<U10"), None),
}

for name, (array, version) in arrays.items():
    with open(path(name), "wb") as f:
        f.write(npy_bytes(array, version))
    assert same(np.load(path(name)), array), name

# One member stored as NumPy writes it, one deflated.
stored = np.arange(4, dtype="<f4")
deflated = np.ones((2, 2), dtype="|b1")
with zipfile.ZipFile(path("mixed.npz"), "w") as archive:
    with archive.open("stored.npy", "w", force_zip64=True) as member:
        member.write(npy_bytes(stored))
    archive.writestr(zipfile.ZipInfo("deflated.npy"), npy_bytes(deflated), compress_type=zipfile.ZIP_DEFLATED)
with np.load(path("mixed.npz")) as loaded:
    assert same(loaded["stored"], stored)
    assert same(loaded["deflated"], deflated)

# np.savez itself: every member stored.
np.savez(path("savez.npz"), x=np.array([1.0, 2.0, 3.0]), y=np.array([[1, 2], [3, 4]], dtype="<i2"))
with np.load(path("savez.npz")) as loaded:
    assert same(loaded["x"], np.array([1.0, 2.0, 3.0]))
    assert same(loaded["y"], np.array([[1, 2], [3, 4]], dtype="<i2"))

print("wrote and checked", len(arrays) + 2, "fixtures in", here)
