/* Debian's zlib for the web page's PNG code, as pallemo-host uses it: raw deflate streams at
 * level 6 with Z_FILTERED, memory level 8 and a 32 KiB window, a band at a time from its
 * dictionary, and zlib-wrapped inflate of a PNG's image data in pieces. JavaScript lays the bytes
 * out in this module's memory (malloc and free are exported for it) and reads the results from
 * the struct each call fills. One deflate and any number of inflate streams live at a time.
 * Beside zlib, the one step of PNG encoding that costs as much as deflate: the filtering of rows,
 * as pallemo-host's encoder (libpng's default heuristic) filters them. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "zlib.h"

#define EXPORT(name) __attribute__((export_name(#name)))

/* What a call did: zlib's status, the input bytes it took and the output bytes it gave, and
 * zlib's message where it has one (0 otherwise). */
struct result {
  int32_t status;
  uint32_t in_used, out_used;
  const char *message;
};
static struct result last;

EXPORT(result) struct result *result(void) { return &last; }

/* The version of the zlib built in, as zlib.h names it. */
EXPORT(version) const char *version(void) { return zlibVersion(); }

EXPORT(malloc) void *web_malloc(size_t n) { return malloc(n); }
EXPORT(free) void web_free(void *p) { free(p); }

EXPORT(crc32) uint32_t web_crc32(uint32_t crc, const uint8_t *bytes, uint32_t n) {
  return (uint32_t)crc32_z(crc, bytes, n);
}
EXPORT(adler32) uint32_t web_adler32(uint32_t adler, const uint8_t *bytes, uint32_t n) {
  return (uint32_t)adler32_z(adler, bytes, n);
}
EXPORT(adler32_combine) uint32_t web_adler32_combine(uint32_t a, uint32_t b, double length_b) {
  return (uint32_t)adler32_combine(a, b, (z_off_t)length_b);
}

static z_stream deflater;
static int deflater_made;

/* The most a band of n bytes deflates to, with the sync flush's empty block. */
EXPORT(deflate_bound) uint32_t deflate_bound(uint32_t n) {
  if (!deflater_made) return 0;
  return (uint32_t)deflateBound(&deflater, n) + 64;
}

/* Makes the deflate stream; Z_OK (0) or zlib's error. */
EXPORT(deflate_begin) int deflate_begin(void) {
  if (deflater_made) return Z_OK;
  const int rc = deflateInit2(&deflater, 6, Z_DEFLATED, -15, 8, Z_FILTERED);
  deflater_made = rc == Z_OK;
  return rc;
}

/* One band: `n` filtered bytes at `in` as a raw deflate stream of its own that starts from the
 * `dict_n` bytes at `dict` (none for the first band) and ends in a sync flush, or in the final
 * block when `last`; written at `out`, which has room for `room` bytes. The result says how
 * many; its status is Z_BUF_ERROR where they did not fit. */
EXPORT(deflate_band) struct result *deflate_band(const uint8_t *dict, uint32_t dict_n, const uint8_t *in,
                                                 uint32_t n, int is_last, uint8_t *out, uint32_t room) {
  last.message = 0;
  last.in_used = last.out_used = 0;
  if (!deflater_made || (last.status = deflateReset(&deflater)) != Z_OK) {
    last.status = deflater_made ? last.status : Z_STREAM_ERROR;
    return &last;
  }
  if (dict_n && (last.status = deflateSetDictionary(&deflater, dict, dict_n)) != Z_OK) return &last;
  deflater.next_in = (Bytef *)in;
  deflater.avail_in = n;
  deflater.next_out = out;
  deflater.avail_out = room;
  const int flush = is_last ? Z_FINISH : Z_SYNC_FLUSH;
  int rc = deflate(&deflater, flush);
  /* Done when all is in and flushed with room to spare, or the stream has ended. */
  const int done = is_last ? rc == Z_STREAM_END : rc == Z_OK && deflater.avail_in == 0 && deflater.avail_out != 0;
  last.status = done ? Z_OK : rc == Z_OK ? Z_BUF_ERROR : rc;
  last.in_used = n - deflater.avail_in;
  last.out_used = room - deflater.avail_out;
  last.message = deflater.msg;
  return &last;
}

/* A zlib-wrapped inflate stream; 0 where memory runs out. */
EXPORT(inflate_begin) z_stream *inflate_begin(void) {
  z_stream *z = calloc(1, sizeof *z);
  if (!z) return 0;
  if (inflateInit(z) != Z_OK) {
    free(z);
    return 0;
  }
  return z;
}

/* Inflates from the `n` bytes at `in` into the `room` bytes at `out`, until either runs out or
 * the stream ends. Z_OK while there is more to come, Z_STREAM_END, Z_BUF_ERROR where the input
 * ran out before anything more came, Z_NEED_DICT, or an error with zlib's message. */
EXPORT(inflate_step) struct result *inflate_step(z_stream *z, const uint8_t *in, uint32_t n, uint8_t *out,
                                                 uint32_t room) {
  z->next_in = (Bytef *)in;
  z->avail_in = n;
  z->next_out = out;
  z->avail_out = room;
  last.status = inflate(z, Z_NO_FLUSH);
  last.in_used = n - z->avail_in;
  last.out_used = room - z->avail_out;
  last.message = z->msg;
  return &last;
}

EXPORT(inflate_free) void inflate_free(z_stream *z) {
  if (!z) return;
  inflateEnd(z);
  free(z);
}

static int paeth(int a, int b, int c) {
  const int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

/* `rows` rows of RGBA pixels from `rgba` (`width` pixels, 4 bytes each, a row), in PNG order:
 * grey takes the red sample, and the alpha is kept only with `alpha`, each filtered with the
 * filter of least sum of bytes taken as signed (the lowest filter type on a tie) and written
 * behind its filter byte at `out`, width x channels + 1 bytes a row. `above` is the RGBA row
 * above the first, or 0 for the first row of the image. 0, or -1 where memory runs out. */
EXPORT(filter_rows) int filter_rows(const uint8_t *rgba, uint32_t width, uint32_t rows, int colour, int alpha,
                                    const uint8_t *above, uint8_t *out) {
  const size_t bpp = (size_t)((colour ? 3 : 1) + (alpha ? 1 : 0)), n = (size_t)width * bpp;
  uint8_t *scratch = malloc(6 * n);
  if (!scratch) return -1;
  uint8_t *cur = scratch, *prior = scratch + n, *cand = scratch + 2 * n;
  const uint8_t *in = above;
  for (uint32_t r = 0; r <= rows; ++r) {
    /* Row r - 1 in PNG order first (zeros above the image), then each row in turn. */
    if (r == 0 && !above) {
      memset(cur, 0, n);
    } else {
      if (r > 0) in = rgba + (size_t)(r - 1) * width * 4;
      for (size_t x = 0, i = 0; x < width; ++x) {
        const uint8_t *p = in + x * 4;
        cur[i++] = p[0];
        if (colour) cur[i++] = p[1], cur[i++] = p[2];
        if (alpha) cur[i++] = p[3];
      }
    }
    if (r > 0) {
      uint32_t costs[5] = {0, 0, 0, 0, 0};
      uint8_t *sub = cand, *up = cand + n, *avg = cand + 2 * n, *pth = cand + 3 * n;
      /* The first pixel has no left neighbour (a = c = 0): sub is none, Paeth is up. */
      for (size_t i = 0; i < bpp; ++i) {
        const int x = cur[i], b = prior[i];
        sub[i] = (uint8_t)x, up[i] = pth[i] = (uint8_t)(x - b), avg[i] = (uint8_t)(x - (b >> 1));
      }
      for (size_t i = bpp; i < n; ++i) {
        const int x = cur[i], a = cur[i - bpp], b = prior[i], c = prior[i - bpp];
        sub[i] = (uint8_t)(x - a), up[i] = (uint8_t)(x - b), avg[i] = (uint8_t)(x - ((a + b) >> 1));
        pth[i] = (uint8_t)(x - paeth(a, b, c));
      }
      /* The sum of each candidate's bytes taken as signed. */
      for (size_t i = 0; i < n; ++i) {
        costs[0] += (uint32_t)abs((int8_t)cur[i]);
        costs[1] += (uint32_t)abs((int8_t)sub[i]);
        costs[2] += (uint32_t)abs((int8_t)up[i]);
        costs[3] += (uint32_t)abs((int8_t)avg[i]);
        costs[4] += (uint32_t)abs((int8_t)pth[i]);
      }
      int best = 0;
      for (int t = 1; t < 5; ++t)
        if (costs[t] < costs[best]) best = t;
      out[0] = (uint8_t)best;
      memcpy(out + 1, best ? cand + (size_t)(best - 1) * n : cur, n);
      out += n + 1;
    }
    uint8_t *t = cur;
    cur = prior, prior = t;
  }
  free(scratch);
  return 0;
}
