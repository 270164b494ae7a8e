// What a blend stores, seen from the canvas: never a byte between pixels, not even with the
// value it held, and nothing at all where "niti" blackens no pixel. Each fast kernel by name,
// the scalar kernel beside them.
#include <atomic>
#include <functional>
#ifndef PALLEMO_NO_THREADS
#include <thread>
#endif
#include <vector>

#include <gtest/gtest.h>

#include "fast_kernels.h"
#include "kernels.h"
#include "platform.h"
#include "spans.h"

namespace {

using fasttest::FastKernel;
using pallemo::SpanLayout;
using pallemo::Isa;
using Bytes = std::vector<std::uint8_t>;

// One instance a group of kernel sets (fasttest::set_group), so that a CPU without the AVX-512
// steps reports their runs skipped.
class Canvas : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { fasttest::skip_unless_runs_group(GetParam()); }
  // The blend kernels of a layout of the group this CPU runs; the scalar one first, with the
  // first group.
  std::vector<FastKernel> blend_kernels(int func, SpanLayout layout) const {
    const int channels = pallemo::layout_channels(layout);
    std::vector<FastKernel> v;
    if (GetParam() == fasttest::set_groups().front())
      v.push_back({"scalar", Isa::c, 1, func, channels, layout,
                   pallemo::blend_kernel_for_layout(func, channels, SpanLayout::scalar, Isa::c), nullptr});
    for (const FastKernel &k : fasttest::runnable(false, func, layout, GetParam())) v.push_back(k);
    return v;
  }
};

#if defined(__SANITIZE_THREAD__)
#define PALLEMO_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PALLEMO_UNDER_TSAN 1
#endif
#endif

#if !defined(PALLEMO_UNDER_TSAN) && !defined(PALLEMO_NO_THREADS)
#define PALLEMO_HOST_THREAD_TESTS 1

// Runs `blend` again and again while a host thread keeps rewriting each of the `watched` bytes,
// checking before each write that the byte still holds what it wrote last: a blend that stores
// such a byte, even unchanged, loses one of those writes sooner or later. The writes lost.
std::uint64_t lost_writes(const std::vector<std::uint8_t *> &watched, const std::function<void(int)> &blend) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> lost{0}, passes{0};
  std::thread host([&] {
    std::vector<std::uint8_t> last(watched.size());
    for (std::size_t i = 0; i < watched.size(); ++i) last[i] = __atomic_load_n(watched[i], __ATOMIC_RELAXED);
    while (!stop.load(std::memory_order_relaxed)) {
      for (std::size_t i = 0; i < watched.size(); ++i) {
        if (__atomic_load_n(watched[i], __ATOMIC_RELAXED) != last[i]) ++lost;
        last[i] = std::uint8_t(last[i] + 1);
        __atomic_store_n(watched[i], last[i], __ATOMIC_RELAXED);
      }
      ++passes;
    }
  });
  // At least 3000 rounds, and as many as it takes the host thread, however late it starts on a
  // busy machine, to make a few passes over the bytes.
  for (int round = 0; round < 3000 || passes.load(std::memory_order_relaxed) < 4; ++round) blend(round);
  stop = true;
  host.join();
  return lost.load();
}
#endif

void skip_without_host_thread() {
#if defined(PALLEMO_UNDER_TSAN)
  GTEST_SKIP() << "ThreadSanitizer reports the vector loads that cover the bytes the other thread writes as races";
#elif defined(PALLEMO_NO_THREADS)
  GTEST_SKIP() << "no threads here";
#endif
}

// The byte after each canvas pixel, where the canvas may keep its own alpha, is another thread's
// to write while blend runs over the canvas.
TEST_P(Canvas, BytesBetweenPixelsKeepAnotherThreadsWrites) {
  skip_without_host_thread();
  if (IsSkipped()) return;
#ifdef PALLEMO_HOST_THREAD_TESTS
  constexpr std::uint32_t kPixels = 2048;
  for (SpanLayout layout : {SpanLayout::bgr4, SpanLayout::mono2}) {
    for (int func : {pallemo::kFuncNiti, pallemo::kFuncGray}) {
      for (const FastKernel &k : blend_kernels(func, layout)) {
        SCOPED_TRACE(testing::Message() << k.name << ", " << pallemo::layout_name(layout) << ", func " << func);
        const std::uint32_t step = pallemo::layout_step(layout);
        testsupport::Rng rng(step * 10 + std::uint32_t(func));
        // A layer with its alpha inside; "niti" blackens about half of the pixels.
        const Bytes layer = rng.bytes(std::size_t(kPixels) * step);
        Bytes canvas = rng.bytes(std::size_t(kPixels) * step);
        std::vector<std::uint8_t *> gaps;
        for (std::uint32_t i = 0; i < kPixels; ++i) gaps.push_back(canvas.data() + i * step + k.channels);
        const std::uint64_t lost = lost_writes(gaps, [&](int round) {
          // "niti" would blacken the same pixels every round; a fresh pick keeps the stores going.
          const std::uint8_t *src = layer.data() + (round % 2) * step;
          k.blend(pallemo::make_blend_span(canvas.data(), src, src + k.channels, step, std::int32_t(step),
                                           kPixels - 1));
          if (round % 2 == 0 && func == pallemo::kFuncNiti) {
            for (std::uint32_t i = 0; i < kPixels; ++i)
              for (int c = 0; c < k.channels; ++c) canvas[i * step + c] = 200;
          }
        });
        EXPECT_EQ(lost, 0u);
      }
    }
  }
#endif
}

// "niti" stores only the pixels it blackens: the samples of every pixel it leaves, among
// blackened ones in the same block, are another thread's to write while it runs.
TEST_P(Canvas, NitiLeavesThePixelsItDoesNotBlackenToAnotherThread) {
  skip_without_host_thread();
  if (IsSkipped()) return;
#ifdef PALLEMO_HOST_THREAD_TESTS
  constexpr std::uint32_t kPixels = 2048;
  for (SpanLayout layout : pallemo::kFastLayouts) {
    for (const FastKernel &k : blend_kernels(pallemo::kFuncNiti, layout)) {
      SCOPED_TRACE(testing::Message() << k.name << ", " << pallemo::layout_name(layout));
      const std::uint32_t step = pallemo::layout_step(layout);
      // At alpha 255 a black layer pixel is blackened every time and a white one never (nothing
      // is below 255's own luminance); about one in three is black, scattered over every block.
      testsupport::Rng rng(step);
      Bytes layer(std::size_t(kPixels) * step, 255), canvas = rng.bytes(layer.size());
      std::vector<std::uint8_t *> left;
      for (std::uint32_t i = 0; i < kPixels; ++i) {
        if (rng.chance(33)) {
          for (int c = 0; c < k.channels; ++c) layer[i * step + c] = 0;
        } else {
          for (int c = 0; c < k.channels; ++c) left.push_back(canvas.data() + i * step + c);
        }
      }
      const std::uint8_t opaque = 255;
      const std::uint64_t lost = lost_writes(left, [&](int) {
        k.blend(pallemo::make_blend_span(canvas.data(), layer.data(), &opaque, step, 0, kPixels));
      });
      EXPECT_EQ(lost, 0u);
    }
  }
#endif
}

// A "niti" blend that blackens nothing stores nothing: its canvas may lie in read-only pages.
TEST_P(Canvas, NitiThatBlackensNothingStoresNothing) {
  if (!testsupport::pages_fault()) {
    GTEST_SKIP() << "read-only pages do not fault here";
  }
  const std::size_t page = testsupport::page_size();
  for (SpanLayout layout : {SpanLayout::mono, SpanLayout::mono2, SpanLayout::bgr, SpanLayout::bgr4}) {
    for (const FastKernel &k : blend_kernels(pallemo::kFuncNiti, layout)) {
      const std::uint32_t step = pallemo::layout_step(layout);
      const std::uint32_t count = std::uint32_t(2 * page / step) - 1;
      testsupport::PageRun canvas(2);
      testsupport::Rng rng(step);
      for (std::size_t i = 0; i < 2 * page; ++i) canvas.page(0)[i] = rng.sample();
      canvas.read_only(0);
      canvas.read_only(1);
      // Nothing is below alpha 0; nothing is below a white layer's luminance 255.
      struct Layer {
        const char *what;
        std::uint8_t sample, alpha;
      };
      for (const Layer &l : {Layer{"alpha 0", 0, 0}, Layer{"white at alpha 255", 255, 255}}) {
        SCOPED_TRACE(testing::Message() << k.name << ", " << l.what);
        Bytes src(std::size_t(count) * step, l.sample), alpha(count, l.alpha);
        for (std::size_t i = k.channels; i < src.size(); i += step) src[i] = l.alpha;
        // Alpha packed, fixed, and (where the pixels have room) inside the layer.
        k.blend(pallemo::make_blend_span(canvas.page(0), src.data(), alpha.data(), step, 1, count));
        k.blend(pallemo::make_blend_span(canvas.page(0), src.data(), alpha.data(), step, 0, count));
        if (step > std::uint32_t(k.channels))
          k.blend(pallemo::make_blend_span(canvas.page(0), src.data(), src.data() + k.channels, step,
                                           std::int32_t(step), count));
        for (Isa isa : pallemo::kIsas)
          if (isa <= pallemo::cpu_isa())
            pallemo::call_blend(isa, canvas.page(0), src.data(), alpha.data(), step, 1, k.channels, count,
                               pallemo::kFuncNiti);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Canvas, Canvas, testing::ValuesIn(fasttest::set_groups()),
                         [](const testing::TestParamInfo<std::string> &p) { return p.param; });

}  // namespace
