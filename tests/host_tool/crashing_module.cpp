// A module whose compositing crashes: a write to an address no process maps (CRASH_SEGV) or
// abort() (CRASH_ABORT), for what the host leaves behind when the module it runs dies.
#include <cstdint>
#include <cstdlib>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

[[noreturn]] void crash() {
#if defined(CRASH_SEGV)
  // Not a null pointer, which a sanitizer would report before the store: the first page, which
  // is never mapped, all the same.
  static volatile std::uintptr_t first_page = 16;
  *reinterpret_cast<volatile std::uint8_t *>(first_page) = 1;
  std::abort();  // not reached
#else
  std::abort();
#endif
}

}  // namespace

EXPORT std::int32_t get_blend_func_count() { return 2; }
EXPORT const char *get_blend_func_key(std::int32_t i) { return i == 0 ? "niti" : i == 1 ? "gray" : nullptr; }
EXPORT const char *get_blend_func_name(std::int32_t) { return ""; }
EXPORT void blend(std::uint8_t *, const std::uint8_t *, const std::uint8_t *, std::uint32_t, std::int32_t, std::int32_t,
                  std::uint32_t, std::int32_t) {
  crash();
}
EXPORT void merge(std::uint8_t *, const std::uint8_t *, const std::uint8_t *, const std::uint8_t *,
                  const std::uint8_t *, std::uint32_t, std::int32_t, std::int32_t, std::int32_t, std::uint32_t,
                  std::int32_t) {
  crash();
}
