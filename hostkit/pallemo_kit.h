/* The host kit's C surface, for hosts that cannot link its C++ (a Python plug-in through
 * ctypes): the module found and loaded by the rule every host follows, with every check the kit
 * makes (a file cut short, a module of another machine, a missing export, a catalogue beyond its
 * bounds), its catalogue, and packed rows merged with each layer's opacity folded into its alpha.
 * Built as pallemo_kit.so, which needs no library beside the C library.
 * Strings returned live as long as the kit they come from. */
#ifndef PALLEMO_KIT_H
#define PALLEMO_KIT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pallemo_kit pallemo_kit;

/* Loads the module: `given` where it is not NULL or empty, else $PALLEMO_MODULE, else the module
 * file in `folder` (with its trailing separator). NULL on failure, with the reason, the path
 * included and made printable, in `error` (`error_size` bytes, NUL-terminated). */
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
 * takes its opacity byte, a × o / 255 rounded to nearest, in place (`upper` is the caller's
 * scratch). A `channels` other than 1 and 3 does nothing. */
void pallemo_kit_merge_packed(const pallemo_kit *kit, int32_t func, int32_t channels, uint8_t *lower,
                                  uint8_t *upper, uint32_t count, uint8_t lower_opacity, uint8_t upper_opacity);

#ifdef __cplusplus
}
#endif

#endif /* PALLEMO_KIT_H */
