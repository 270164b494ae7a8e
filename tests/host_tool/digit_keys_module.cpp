// A module whose keys are digits that name the other function's index ("1" at index 0, "0" at
// index 1), which no host should load. Each function writes its own index into every colour
// sample of the lower pixels, so that a result would tell which function ran.
#include <cstdint>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT std::int32_t get_blend_func_count() { return 2; }
EXPORT const char *get_blend_func_key(std::int32_t i) { return i == 0 ? "1" : i == 1 ? "0" : nullptr; }
EXPORT const char *get_blend_func_name(std::int32_t) { return ""; }
EXPORT void blend(std::uint8_t *dst, const std::uint8_t *, const std::uint8_t *, std::uint32_t step, std::int32_t,
                  std::int32_t channels, std::uint32_t count, std::int32_t func) {
  for (std::uint32_t i = 0; i < count; ++i)
    for (std::int32_t c = 0; c < channels; ++c) dst[std::size_t(i) * step + std::size_t(c)] = std::uint8_t(func);
}
EXPORT void merge(std::uint8_t *out, const std::uint8_t *, const std::uint8_t *, const std::uint8_t *,
                  const std::uint8_t *, std::uint32_t step, std::int32_t, std::int32_t, std::int32_t channels,
                  std::uint32_t count, std::int32_t func) {
  blend(out, nullptr, nullptr, step, 0, channels, count, func);
}
