// Modules whose catalogues no host should trust, one per ODD_* definition, for the host kit's
// catalogue bounds: every one offers all five exports, so only its catalogue can refuse it.
#include <cstdint>

#ifdef _WIN32
#define EXPORT extern "C" __declspec(dllexport)
#else
#define EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

#if defined(ODD_HUGE_COUNT)
constexpr std::int32_t kCount = 0x7FFFFFFF;
const char *key(std::int32_t) { return "k"; }
#elif defined(ODD_NEGATIVE_COUNT)
constexpr std::int32_t kCount = -1;
const char *key(std::int32_t) { return "k"; }
#elif defined(ODD_TERMINAL_KEY)
// A key that would recolour a terminal and move its cursor, and a name with a line break.
constexpr std::int32_t kCount = 1;
const char *key(std::int32_t) { return "\x1b[31mred\x1b[2J\r"; }
#define ODD_NAME "two\nlines"
#elif defined(ODD_ENDLESS_KEY)
// 4 KiB of key without a terminator within any sane bound.
constexpr std::int32_t kCount = 1;
char endless[4096];
const char *key(std::int32_t) {
  for (char &c : endless) c = 'a';
  endless[sizeof endless - 1] = '\0';
  return endless;
}
#elif defined(ODD_NULL_NAME)
// A display name of NULL where the catalogue promises "".
constexpr std::int32_t kCount = 1;
const char *key(std::int32_t) { return "k"; }
#define ODD_NAME nullptr
#elif defined(ODD_SJIS_KEY)
// A key that is Shift_JIS, not ASCII, and a name that does not decode.
constexpr std::int32_t kCount = 2;
const char *key(std::int32_t i) { return i == 0 ? "\x83\x4F\x83\x8C" : "gray"; }
#define ODD_NAME "\x83"
#elif defined(ODD_DIGIT_KEYS)
// Keys that read as each other's index: "1" is function 0's key, "0" function 1's.
constexpr std::int32_t kCount = 2;
const char *key(std::int32_t i) { return i == 0 ? "1" : "0"; }
#endif

#ifndef ODD_NAME
#define ODD_NAME ""
#endif

}  // namespace

EXPORT std::int32_t get_blend_func_count() { return kCount; }
EXPORT const char *get_blend_func_key(std::int32_t i) { return key(i); }
EXPORT const char *get_blend_func_name(std::int32_t) { return ODD_NAME; }
EXPORT void blend(std::uint8_t *, const std::uint8_t *, const std::uint8_t *, std::uint32_t, std::int32_t, std::int32_t,
                  std::uint32_t, std::int32_t) {}
EXPORT void merge(std::uint8_t *, const std::uint8_t *, const std::uint8_t *, const std::uint8_t *,
                  const std::uint8_t *, std::uint32_t, std::int32_t, std::int32_t, std::int32_t, std::uint32_t,
                  std::int32_t) {}
