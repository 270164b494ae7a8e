// A module whose compositing never returns: a write to an address no process maps (CRASH_SEGV),
// abort() (CRASH_ABORT), a recursion that overflows the stack (CRASH_STACK), or the process
// ended from inside it with status 0 by exit() (CRASH_EXIT) or _exit() (CRASH_UNDERSCORE_EXIT),
// for what the host leaves behind and reports when the module it runs ends it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

#if defined(CRASH_STACK)
// Each call keeps a page of its own live, so that no compiler turns it into a loop.
__attribute__((noinline)) std::uint32_t deeper(volatile std::uint8_t *above, std::uint32_t depth) {
  volatile std::uint8_t page[4096];
  page[0] = std::uint8_t(depth);
  page[4095] = above ? above[0] : 0;
  return deeper(page, depth + 1) + page[4095];
}
#endif

[[noreturn]] void crash() {
#if defined(CRASH_SEGV)
  // Not a null pointer, which a sanitizer would report before the store: the first page, which
  // is never mapped, all the same.
  static volatile std::uintptr_t first_page = 16;
  *reinterpret_cast<volatile std::uint8_t *>(first_page) = 1;
#elif defined(CRASH_STACK)
  static volatile std::uint32_t sink;
  sink = deeper(nullptr, 0);
#elif defined(CRASH_EXIT)
  std::exit(0);
#elif defined(CRASH_UNDERSCORE_EXIT)
  _exit(0);
#endif
  std::abort();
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
