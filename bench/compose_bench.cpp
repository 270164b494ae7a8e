// Throughput of the kernels the module dispatches to, on one 1920-pixel row held in cache.
// Arguments: blend function, channels, step. Reports pixels per second.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "kernels.h"

namespace {

constexpr std::uint32_t kRow = 1920;

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t((i * 2654435761u + seed) >> 13);
  return v;
}

void BM_blend(benchmark::State &state) {
  const auto func = std::int32_t(state.range(0)), channels = std::int32_t(state.range(1));
  const auto step = std::uint32_t(state.range(2));
  const auto src = pattern(kRow * step, 1), alpha = pattern(kRow, 2);
  auto dst = pattern(kRow * step, 3);
  const auto span = pallemo::make_blend_span(dst.data(), src.data(), alpha.data(), step, 1, kRow);
  const pallemo::BlendKernel kernel = pallemo::pick_blend_kernel(func, channels, span, pallemo::dispatch_tier());
  for (auto _ : state) {
    kernel(span);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kRow);
}

void BM_merge(benchmark::State &state) {
  const auto func = std::int32_t(state.range(0)), channels = std::int32_t(state.range(1));
  const auto step = std::uint32_t(state.range(2));
  const auto src = pattern(kRow * step, 1), dst = pattern(kRow * step, 3);
  const auto src_alpha = pattern(kRow, 2), dst_alpha = pattern(kRow, 4);
  std::vector<std::uint8_t> out(kRow * std::size_t(channels + 1));
  const auto span = pallemo::make_merge_span(out.data(), src.data(), dst.data(), src_alpha.data(),
                                             dst_alpha.data(), step, 1, 1, kRow);
  const pallemo::MergeKernel kernel = pallemo::pick_merge_kernel(func, channels, span, pallemo::dispatch_tier());
  for (auto _ : state) {
    kernel(span);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kRow);
}

void layouts(benchmark::internal::Benchmark *b) {
  b->ArgNames({"func", "channels", "step"});
  for (int func : {0, 1}) {
    b->Args({func, 1, 1});
    b->Args({func, 3, 3});
    b->Args({func, 3, 4});
  }
}

BENCHMARK(BM_blend)->Apply(layouts);
BENCHMARK(BM_merge)->Apply(layouts);

}  // namespace

BENCHMARK_MAIN();
