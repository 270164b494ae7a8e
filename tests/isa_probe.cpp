// Functions built for an instruction set their names do not say: the ISA check must reject them.
// Built once with -mavx2 (add_rows: AVX2 in a function that says nothing) and once with
// -mavx512f and PALLEMO_PROBE_AVX512 (add_rows_avx2: AVX-512 in a function that says AVX2).
#include <cstddef>
#include <cstdint>

#ifdef PALLEMO_PROBE_AVX512
#define PALLEMO_PROBE_NAME add_rows_avx2
#else
#define PALLEMO_PROBE_NAME add_rows
#endif

extern "C" __attribute__((visibility("default"))) void PALLEMO_PROBE_NAME(std::uint32_t *a, const std::uint32_t *b,
                                                                          std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) a[i] += b[i] * 3u;
}
