/* A module with four of the five exports: PALLEMO_WITHOUT names the one left out. For the
 * loaders, which must refuse it whichever export it lacks. Nothing in it is ever called.
 * With PALLEMO_WITHOUT=nothing and PALLEMO_CALLS_LIBC it has all five and calls the C library,
 * for the proof that the checks of the module's surface refuse a module that needs a library. */
#include <stdint.h>
#include <stdlib.h>

#ifdef _WIN32
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

#define get_blend_func_count_number 1
#define get_blend_func_key_number 2
#define get_blend_func_name_number 3
#define blend_number 4
#define merge_number 5
#define NUMBER(name) name##_number
#define NUMBER_OF(name) NUMBER(name)
#define MISSING NUMBER_OF(PALLEMO_WITHOUT)

#if MISSING != 1
EXPORT int32_t get_blend_func_count(void) { return 2; }
#endif
#if MISSING != 2
EXPORT const char *get_blend_func_key(int32_t index) { return index == 0 ? "niti" : index == 1 ? "gray" : 0; }
#endif
#if MISSING != 3
EXPORT const char *get_blend_func_name(int32_t index) {
#ifdef PALLEMO_CALLS_LIBC
  if (getenv("PALLEMO_PROBE")) return "probe";
#endif
  return index == 0 || index == 1 ? "?" : "";
}
#endif
#if MISSING != 4
EXPORT void blend(uint8_t *dst, const uint8_t *src, const uint8_t *alpha, uint32_t step, int32_t alpha_step,
                  int32_t channels, uint32_t count, int32_t func_index) {
  (void)dst, (void)src, (void)alpha, (void)step, (void)alpha_step, (void)channels, (void)count, (void)func_index;
}
#endif
#if MISSING != 5
EXPORT void merge(uint8_t *out, const uint8_t *src, const uint8_t *dst, const uint8_t *src_alpha,
                  const uint8_t *dst_alpha, uint32_t step, int32_t src_alpha_step, int32_t dst_alpha_step,
                  int32_t channels, uint32_t count, int32_t func_index) {
  (void)out, (void)src, (void)dst, (void)src_alpha, (void)dst_alpha, (void)step, (void)src_alpha_step,
      (void)dst_alpha_step, (void)channels, (void)count, (void)func_index;
}
#endif
