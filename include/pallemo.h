/* pallemo: two layer blend functions for a layer-compositing host.
 *
 * The host loads the module at run time (pallemo.dll on Windows, pallemo.so on Linux), reads its
 * catalogue with the three query functions and composites pixel spans with blend() and merge().
 * Every export is also given as a function-pointer type, for hosts that resolve them by name.
 *
 * Pixels are 8-bit samples in one of two layouts: mono, one grey sample (channels = 1), or
 * colour, blue, green, red (channels = 3), laid out at a byte stride `step` shared by `src` and
 * `dst`. Alpha is a separate stream of 8-bit samples with a signed stride of its own (0 reuses one
 * sample, negative walks backwards). The span ends at src + count * step; only the src cursor is
 * compared with that end. Blend function 0 is "niti", 1 is "gray"; any other func_index or
 * channels makes blend() and merge() return without touching memory. Returned strings are static
 * and must not be written or freed.
 */
#ifndef PALLEMO_H
#define PALLEMO_H

#include <stdint.h>

/* Calling convention of every export: the plain C one (cdecl on 32-bit x86). */
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define PALLEMO_CALL __cdecl
#else
#define PALLEMO_CALL
#endif

/* Export attribute: set while the module itself is compiled, empty for callers. On Windows the
 * export list (exports/pallemo.def) names and numbers the exports, so nothing is needed there. */
#if defined(PALLEMO_BUILDING_MODULE) && !defined(_WIN32) && defined(__GNUC__)
#define PALLEMO_API __attribute__((visibility("default")))
#else
#define PALLEMO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Number of blend functions in the catalogue: always 2. */
PALLEMO_API int32_t PALLEMO_CALL get_blend_func_count(void);

/* Key of blend function `index` ("niti", "gray"); NULL for an index outside the catalogue. */
PALLEMO_API const char *PALLEMO_CALL get_blend_func_key(int32_t index);

/* Display name of blend function `index` in Shift_JIS; "" (never NULL) outside the catalogue. */
PALLEMO_API const char *PALLEMO_CALL get_blend_func_name(int32_t index);

/* Applies a layer span (src with its alpha) to an opaque canvas span dst, in place.
 * src and dst may be the same buffer. */
PALLEMO_API void PALLEMO_CALL blend(uint8_t *dst, const uint8_t *src, const uint8_t *alpha,
                                    uint32_t step, int32_t alpha_step, int32_t channels,
                                    uint32_t count, int32_t func_index);

/* Combines an upper layer span (src, src_alpha) and a lower one (dst, dst_alpha) into the packed
 * span out: mono, alpha (2 bytes a pixel) or blue, green, red, alpha (4 bytes a pixel). Neither
 * input is written. out may also be src or dst itself when step equals the packed pixel size. */
PALLEMO_API void PALLEMO_CALL merge(uint8_t *out, const uint8_t *src, const uint8_t *dst,
                                    const uint8_t *src_alpha, const uint8_t *dst_alpha,
                                    uint32_t step, int32_t src_alpha_step,
                                    int32_t dst_alpha_step, int32_t channels, uint32_t count,
                                    int32_t func_index);

typedef int32_t(PALLEMO_CALL *pallemo_get_blend_func_count_fn)(void);
typedef const char *(PALLEMO_CALL *pallemo_get_blend_func_key_fn)(int32_t index);
typedef const char *(PALLEMO_CALL *pallemo_get_blend_func_name_fn)(int32_t index);
typedef void(PALLEMO_CALL *pallemo_blend_fn)(uint8_t *dst, const uint8_t *src,
                                             const uint8_t *alpha, uint32_t step,
                                             int32_t alpha_step, int32_t channels,
                                             uint32_t count, int32_t func_index);
typedef void(PALLEMO_CALL *pallemo_merge_fn)(uint8_t *out, const uint8_t *src, const uint8_t *dst,
                                             const uint8_t *src_alpha, const uint8_t *dst_alpha,
                                             uint32_t step, int32_t src_alpha_step,
                                             int32_t dst_alpha_step, int32_t channels,
                                             uint32_t count, int32_t func_index);

#ifdef __cplusplus
}
#endif

#endif /* PALLEMO_H */
