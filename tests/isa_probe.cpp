// A function built for AVX2 without saying so in its name: the ISA check must reject it.
#include <cstddef>
#include <cstdint>

extern "C" __attribute__((visibility("default"))) void add_rows(std::uint32_t *a, const std::uint32_t *b,
                                                                std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) a[i] += b[i] * 3u;
}
