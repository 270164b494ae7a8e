"""The shared table's placements and opacities (cases.txt) checked on a host that composites numpy
arrays, against pallemo-host: each host's test gives how it composites two arrays and how
pallemo-host's result for two arrays is had."""
import numpy as np


def check_placement(case, upper, lower, composite, host_result):
    """A `place` line: composite(upper, lower, x, y) is the host's result with the upper image at
    (x, y); host_result(upper, lower) pallemo-host's for two arrays of one size. Outside the part
    the line says is covered, the result is the lower image as the host holds it; inside, it is
    pallemo-host's result for the covered parts."""
    words = case[0]
    x, y = int(words[5]), int(words[6])
    got = composite(upper, lower, x, y)
    # Where the upper image does not reach, the lower one stays as it was (as the result holds it).
    as_lower = composite(np.zeros((1, 1) + upper.shape[2:], np.uint8), lower, -1, 0)
    if words[8] == "none":
        np.testing.assert_array_equal(got, as_lower)
        return
    x0, y0, x1, y1, ux, uy = (int(w) for w in words[8:14])
    covered = np.zeros(lower.shape[:2], bool)
    covered[y0:y1, x0:x1] = True
    np.testing.assert_array_equal(got[~covered], as_lower[~covered])
    want = host_result(upper[uy:uy + y1 - y0, ux:ux + x1 - x0], lower[y0:y1, x0:x1])
    np.testing.assert_array_equal(got[y0:y1, x0:x1], want)


def scaled_alpha(alpha, o):
    """The table's exact coverage without a mask: round(alpha × o / 255), as its lines state it."""
    return ((2 * alpha.astype(np.uint32) * o + 255) // 510).astype(np.uint8)


def check_opacity(o, rng, picture, composite, host_result):
    """An `opacity` line's byte o: composite(upper, lower) is the host's result at the line's
    percent, which must be pallemo-host's at 100% on the upper picture with its alpha scaled as
    the table says; for every alpha, in colour and in grey, and an upper picture without alpha
    (opaque). picture(rng, height, width, samples) makes a picture."""
    for upper_samples, lower_samples in ((4, 3), (2, 2), (3, 4)):
        upper = picture(rng, 4, 256, upper_samples)
        if upper_samples in (2, 4):
            upper[..., -1] = np.arange(256, dtype=np.uint8)
        lower = picture(rng, 4, 256, lower_samples)
        got = composite(upper, lower)
        opaque = np.full(upper.shape[:2] + (1,), 255, np.uint8)
        prescaled = upper.copy() if upper_samples in (2, 4) else np.concatenate([upper, opaque], axis=2)
        prescaled[..., -1] = scaled_alpha(prescaled[..., -1], o)
        np.testing.assert_array_equal(got, host_result(prescaled, lower),
                                      err_msg=f"{upper_samples} samples over {lower_samples}")
