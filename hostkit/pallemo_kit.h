/* The host kit's C surface, for hosts that cannot link its C++ (a Python plug-in through
 * ctypes): the module found and loaded by the rule every host follows, with every check the kit
 * makes (a file cut short, a module of another machine, a missing export, a catalogue beyond its
 * bounds), its catalogue, and the host kit's one composite of images in every layout hosts hold.
 * Built as pallemo_kit.so, which needs no library beside the C library. Strings returned live as long as the kit they come from. */
#ifndef PALLEMO_KIT_H
#define PALLEMO_KIT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pallemo_kit pallemo_kit;

/* This kit's build: "pallemo-kit VERSION+DIGEST", the digest over the kit's sources, the compiler
 * and the build folder. A host laid out beside the kit by the same build (the GIMP 3 plug-in's
 * script) carries the same string and refuses a kit whose string differs. */
const char *pallemo_kit_version(void);

/* Loads the module: `given` where it is not NULL or empty, else $PALLEMO_MODULE, else the module
 * file in `folder` (with its trailing separator). NULL on failure, with the reason, the path
 * included and made printable, in `error` (`error_size` bytes, NUL-terminated). Paths are bytes
 * as the system's file functions take them: on Windows, of the ANSI code page. */
pallemo_kit *pallemo_kit_open(const char *given, const char *folder, char *error, size_t error_size);
void pallemo_kit_close(pallemo_kit *kit);

/* The path the module was loaded from. */
const char *pallemo_kit_path(const pallemo_kit *kit);

/* The catalogue: its number of entries; entry i's key as the module gives it, and its key and
 * display name (decoded from Shift_JIS) as UTF-8 safe to show; NULL outside 0 to count - 1. */
int32_t pallemo_kit_count(const pallemo_kit *kit);
const char *pallemo_kit_key(const pallemo_kit *kit, int32_t i);
const char *pallemo_kit_shown_key(const pallemo_kit *kit, int32_t i);
const char *pallemo_kit_shown_name(const pallemo_kit *kit, int32_t i);

/* The index of the blend function `f` names (a key or a decimal index), or -1. */
int32_t pallemo_kit_find(const pallemo_kit *kit, const char *f);

/* An opacity in percent (0 to 100) as a byte, round(percent × 255 / 100). */
uint8_t pallemo_kit_opacity_byte(double percent);

/* Colour order of an image's colour samples, and which export composites. */
enum { PALLEMO_KIT_RGB = 0, PALLEMO_KIT_BGR = 1 };
enum { PALLEMO_KIT_BLEND = 0, PALLEMO_KIT_MERGE = 1 };

/* One byte a pixel beside an image (an alpha kept apart from its colour samples, or a layer's
 * mask): the top left pixel's byte, the bytes from one pixel to the next and one row to the next. */
typedef struct pallemo_kit_plane {
  uint8_t *data;
  ptrdiff_t step, row_step;
} pallemo_kit_plane;

/* An image as a host holds it: `height` rows `row_step` bytes apart, each `width` pixels
 * `pixel_step` bytes apart, each pixel `samples` samples `sample_step` bytes apart (1 grey, 2 grey
 * and alpha, 3 colour, 4 colour and alpha, the alpha last; steps may be negative or 0), colour
 * samples in `order`; `data` is the top left pixel's first sample. Where `alpha.data` is not
 * NULL, the alpha is in that plane and the pixels hold 1 or 3 samples. */
typedef struct pallemo_kit_image {
  uint8_t *data;
  int64_t width, height;
  ptrdiff_t row_step, pixel_step, sample_step;
  int32_t samples;
  int32_t order;
  pallemo_kit_plane alpha;
} pallemo_kit_image;

/* Every sample of the out pixels written (pallemo_kit_composite's `samples`). */
#define PALLEMO_KIT_ALL_SAMPLES 0xFu

/* Rows `row0` to `row1 - 1` of `lower` composited with `upper` laid at (x, y) over it (in lower
 * coordinates; negative and partly outside allowed), into `out`, with blend function `func` and
 * export `op`. The upper alpha (255 where it has none) takes the layer's `opacity` (0 to 255) and,
 * where `mask` is not NULL, its mask plane (in upper coordinates): a x m x o / 255^2 rounded to
 * nearest. `out` has the lower image's size, colour samples where either image has colour and an
 * alpha where the lower one has (always for merge); it is `lower` itself (in place) or shares no
 * memory with it, and shares none with `upper` or `mask`; out rows outside the upper image get
 * the lower rows. Bit k of `samples` writes sample k of the out pixels (memory order, the alpha
 * last); the others keep the lower image's, a lower pixel of alpha 0 then counts as all 0, and
 * without the alpha the colour is laid on as onto an opaque canvas. Rows may be composited on
 * several threads at once. Returns 0, or -1 with nothing written for a null kit or image, a func
 * outside the catalogue, an op, samples, order, opacity or row range outside the above, or an out
 * image of another size or samples than the result's. */
int32_t pallemo_kit_composite(const pallemo_kit *kit, int32_t func, int32_t op, const pallemo_kit_image *upper,
                              const pallemo_kit_image *lower, const pallemo_kit_image *out, int64_t x, int64_t y,
                              int32_t opacity, const pallemo_kit_plane *mask, uint32_t samples, int64_t row0,
                              int64_t row1);

/* A layer's coverage folded into its own alpha, in place: each alpha a of `image` (which has one)
 * becomes a x m x o / 255^2 rounded to nearest, o the `opacity` (0 to 255) and m the mask's byte
 * (255 where `mask` is NULL). Returns 0, or -1 with nothing written. */
int32_t pallemo_kit_cover(const pallemo_kit_image *image, int32_t opacity, const pallemo_kit_plane *mask);

#ifdef __cplusplus
}
#endif

#endif /* PALLEMO_KIT_H */
