// A worker that deflates bands of a PNG with png.mjs's encodeBand, for the page's engine, which
// hands each of several such workers runs of bands and joins what they give.
//   in:  { layout, k0, k1, rgba }   rgba: the rows bands k0 to k1 - 1 need, from the first's `from`
//   out: { band } for each band in turn (its bytes transferred), or { error }
let png = null;
onmessage = async ({ data: { layout, k0, k1, rgba } }) => {
  try {
    png ??= await import('./png.mjs');
    const base = png.bandRows(layout, k0).from;
    for (let k = k0; k < k1; ++k) {
      const { from, to } = png.bandRows(layout, k), row = layout.width * 4;
      const band = png.encodeBand(layout, k, rgba.subarray((from - base) * row, (to - base) * row));
      postMessage({ band }, [band.deflated.buffer]);
    }
  } catch (e) {
    postMessage({ error: e.message });
  }
};
