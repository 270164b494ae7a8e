/* The host kit's C surface, for hosts that cannot link its C++ (a Python plug-in through
 * ctypes): the module found and loaded by the rule every host follows, with every check the kit
 * makes (a file cut short, a module of another machine, a missing export, a catalogue beyond its
 * bounds), its catalogue, and rows composited with each layer's opacity and mask folded into its
 * alpha, in either colour order. Built as pallemo_kit.so, which needs no library beside the C library.
 * Strings returned live as long as the kit they come from. */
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

/* `count` packed pixels of `channels` colour samples (3: blue, green, red; 1: grey) and an alpha,
 * upper over lower, merged with blend function `func` into `lower`. First each layer's alpha
 * takes its opacity byte (0 to 255), a × o / 255 rounded to nearest, in place (`upper` is the
 * caller's scratch). Returns 0, or -1 with nothing written (neither row touched) for a null kit,
 * a func outside the catalogue, `channels` other than 1 and 3, an opacity outside 0 to 255, or
 * null rows where `count` is not 0. The opacities are wider than a byte so that a caller's 256
 * is refused instead of wrapping round to 0. */
int32_t pallemo_kit_merge_packed(const pallemo_kit *kit, int32_t func, int32_t channels, uint8_t *lower,
                                 uint8_t *upper, uint32_t count, int32_t lower_opacity, int32_t upper_opacity);

/* Colour order of a view's colour samples, and which export composites. */
enum { PALLEMO_KIT_RGB = 0, PALLEMO_KIT_BGR = 1 };
enum { PALLEMO_KIT_BLEND = 0, PALLEMO_KIT_MERGE = 1 };

/* Rows of packed pixels as a host holds them: `samples` bytes a pixel (1 grey, 2 grey and alpha,
 * 3 colour, 4 colour and alpha, the alpha last), colour samples in `order`, rows `row_step`
 * bytes apart (negative walks up). The layer's coverage beyond its alpha is its `opacity`, 0 to
 * 255 (wider than a byte, so that a value beyond one is refused instead of wrapping round), and,
 * where `mask` is not NULL, one mask byte a pixel (rows `mask_row_step` bytes apart): each alpha
 * a (255 where the pixels have none) becomes a x m x o / 255^2 rounded to nearest. */
typedef struct pallemo_kit_view {
  uint8_t *data;
  ptrdiff_t row_step;
  int32_t samples;
  int32_t order;
  int32_t opacity;
  const uint8_t *mask;
  ptrdiff_t mask_row_step;
} pallemo_kit_view;

/* Composites `height` rows of `width` pixels of `upper` over `lower`, in place in `lower`, with
 * blend function `func` and export `op`. First the lower alpha takes the lower view's coverage
 * (in place, where it is not whole); then the upper pixels, their alpha scaled by the upper view's
 * coverage, go to the module in its own order (the upper rows are only read). PALLEMO_KIT_BLEND
 * treats `lower` as an opaque canvas and keeps its alpha byte, where it has one; PALLEMO_KIT_MERGE
 * needs a lower alpha and writes colour and alpha. Both views are colour or both grey; their
 * orders may differ (the result keeps the lower order: every formula treats the lower colour
 * samples alike, one by one). `upper` NULL folds the lower coverage alone. Returns 0, or -1 with
 * nothing written for a null kit or lower view, a func outside the catalogue, an op, samples,
 * order or opacity outside the above, a grey view over a colour one, a merge onto pixels without
 * alpha, or a lower coverage that is not whole over pixels without alpha. */
int32_t pallemo_kit_compose(const pallemo_kit *kit, int32_t func, int32_t op, const pallemo_kit_view *upper,
                            const pallemo_kit_view *lower, uint32_t width, uint32_t height);

#ifdef __cplusplus
}
#endif

#endif /* PALLEMO_KIT_H */
