// Many threads calling every export at once on spans of their own, from the very first call
// into the module on. Run on its own (a fresh process) under ThreadSanitizer, this shows that
// the module shares nothing writable between calls.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_api.h"
#include "reference.h"
#include "spans.h"

namespace {

using testsupport::host;

TEST(Concurrency, EveryExportFromManyThreadsAtOnce) {
  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ready, &wrong] {
      testsupport::Rng rng(std::uint32_t(1000 + t));
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();  // all start together
      for (int round = 0; round < kRounds; ++round) {
        if (host().get_blend_func_count() != 2 || !host().get_blend_func_key(round % 2) ||
            !host().get_blend_func_name(round % 3))
          wrong.fetch_add(1);
        const int func = round % 2, channels = (round / 2) % 2 ? 3 : 1;
        const std::uint32_t count = 64, step = std::uint32_t(channels + 1);
        const auto src = rng.bytes(count * step), dst = rng.bytes(count * step);
        const auto sa = rng.bytes(count), da = rng.bytes(count);

        auto canvas = dst, expected = dst;
        host().blend(canvas.data(), src.data(), sa.data(), step, 1, channels, count, func);
        ref::blend(expected.data(), src.data(), sa.data(), step, 1, channels, count, func);
        if (canvas != expected) wrong.fetch_add(1);

        std::vector<std::uint8_t> out(count * std::size_t(channels + 1)), out_expected(out.size());
        host().merge(out.data(), src.data(), dst.data(), sa.data(), da.data(), step, 1, 1,
                     channels, count, func);
        ref::merge(out_expected.data(), src.data(), dst.data(), sa.data(), da.data(), step, 1, 1,
                   channels, count, func);
        if (out != out_expected) wrong.fetch_add(1);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
