// Memory discipline, proven with pages that fault: spans that end against a fence on either side,
// calls that process no pixel, and calls that are refused, all through the loaded module.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "host_api.h"
#include "reference.h"
#include "spans.h"

namespace {

using testsupport::Fence;
using testsupport::FencedStream;
using testsupport::host;
using Bytes = std::vector<std::uint8_t>;

// The fence itself: without a fault here, nothing below would prove anything.
TEST(FenceDeathTest, FencedPagesFault) {
  testsupport::GuardedBuffer after(10, Fence::after);
  testsupport::GuardedBuffer before(10, Fence::before);
  volatile std::uint8_t *behind = after.data() + after.size();
  volatile std::uint8_t *in_front = before.data() - 1;
  after.data()[9] = 1;   // the last usable byte is usable
  before.data()[0] = 1;  // and so is the first
  EXPECT_DEATH(*behind = 0, "");
  EXPECT_DEATH((void)*in_front, "");
  testsupport::NoAccessPage page;
  volatile std::uint8_t *nothing = page.data();
  EXPECT_DEATH((void)*nothing, "");
}

// Every layout and a spread of strides, with each stream pushed against a fence on one side and
// then the other: a single byte read or written outside a span faults.
TEST(Fences, SpansEndingAtFencesStayInside) {
  testsupport::Rng rng(99);
  for (Fence fence : {Fence::after, Fence::before}) {
    for (int func : {0, 1}) {
      for (int channels : {1, 3}) {
        for (std::uint32_t step : {std::uint32_t(channels), std::uint32_t(channels + 1), 4u, 7u}) {
          if (step < std::uint32_t(channels)) continue;
          for (std::int32_t alpha_step : {1, 0, -1, -3, std::int32_t(step)}) {
            SCOPED_TRACE(testing::Message() << "func " << func << ", channels " << channels
                                            << ", step " << step << ", alpha step " << alpha_step
                                            << (fence == Fence::after ? ", fenced after" : ", fenced before"));
            const std::uint32_t count = 5;
            const std::size_t extent = testsupport::colour_extent(count, step, channels);
            const std::size_t alpha_size = testsupport::alpha_extent(count, alpha_step);
            const std::size_t origin = testsupport::alpha_origin(count, alpha_step);
            const Bytes src = rng.bytes(extent), dst = rng.bytes(extent);
            const Bytes alpha = rng.bytes(alpha_size), lower_alpha = rng.bytes(alpha_size);
            const std::size_t packed = std::size_t(channels) + 1;

            // blend
            Bytes expected = dst;
            ref::blend(expected.data(), src.data(), alpha.data() + origin, step, alpha_step,
                       channels, count, func);
            {
              FencedStream fdst(dst, fence), fsrc(src, fence), falpha(alpha, fence, origin);
              host().blend(fdst.first(), fsrc.first(), falpha.first(), step, alpha_step,
                           channels, count, func);
              EXPECT_EQ(fdst.bytes(), expected);
            }

            // merge, with the lower alpha walking the other way where it can
            const std::int32_t lower_step = -alpha_step;
            const std::size_t lower_origin = testsupport::alpha_origin(count, lower_step);
            Bytes out_expected(packed * count, 0);
            ref::merge(out_expected.data(), src.data(), dst.data(), alpha.data() + origin,
                       lower_alpha.data() + lower_origin, step, alpha_step, lower_step, channels,
                       count, func);
            {
              FencedStream fout(Bytes(packed * count, 0), fence), fsrc(src, fence), fdst(dst, fence);
              FencedStream fsa(alpha, fence, origin), fda(lower_alpha, fence, lower_origin);
              host().merge(fout.first(), fsrc.first(), fdst.first(), fsa.first(), fda.first(),
                           step, alpha_step, lower_step, channels, count, func);
              EXPECT_EQ(fout.bytes(), out_expected);
            }
          }
        }
      }
    }
  }
}

// A stream whose every pixel has a page of its own, with an inaccessible page right behind it
// (Fence::after) or right in front (Fence::before): the bytes between pixels fault, so a kernel
// that reads them, or stores to them even their own value, is caught.
class IsolatedPixels {
 public:
  IsolatedPixels(const Bytes &compact, std::size_t width, std::uint32_t count, Fence fence)
      : pages_(2 * std::size_t(count) + 1), width_(width), count_(count), fence_(fence) {
    for (std::uint32_t i = 0; i < count; ++i) {
      std::memcpy(pixel(i), compact.data() + i * width, width);
      pages_.forbid(fence == Fence::after ? 2 * i + 1 : 2 * i);
    }
  }
  static std::uint32_t step() { return std::uint32_t(2 * testsupport::page_size()); }
  std::uint8_t *pixel(std::uint32_t i) const {
    return fence_ == Fence::after ? pages_.page(2 * i + 1) - width_ : pages_.page(2 * i + 1);
  }
  Bytes compact() const {
    Bytes v;
    for (std::uint32_t i = 0; i < count_; ++i) v.insert(v.end(), pixel(i), pixel(i) + width_);
    return v;
  }

 private:
  testsupport::PageRun pages_;
  std::size_t width_;
  std::uint32_t count_;
  Fence fence_;
};

TEST(Fences, BytesBetweenPixelsAreNeverTouched) {
  testsupport::Rng rng(4096);
  const std::uint32_t count = 4;
  for (Fence fence : {Fence::after, Fence::before}) {
    for (int func : {0, 1}) {
      for (int channels : {1, 3}) {
        SCOPED_TRACE(testing::Message() << "func " << func << ", channels " << channels
                                        << (fence == Fence::after ? ", fenced after" : ", fenced before"));
        const std::size_t width = std::size_t(channels), packed = width + 1;
        const auto step = std::uint32_t(width);
        const Bytes src = rng.bytes(width * count), dst = rng.bytes(width * count);
        const Bytes alpha = rng.bytes(count), lower_alpha = rng.bytes(count);
        const std::uint32_t wide = IsolatedPixels::step();

        Bytes expected = dst;
        ref::blend(expected.data(), src.data(), alpha.data(), step, 1, channels, count, func);
        IsolatedPixels isrc(src, width, count, fence), idst(dst, width, count, fence);
        IsolatedPixels ialpha(alpha, 1, count, fence), ilower(lower_alpha, 1, count, fence);
        host().blend(idst.pixel(0), isrc.pixel(0), ialpha.pixel(0), wide, std::int32_t(wide),
                     channels, count, func);
        EXPECT_EQ(idst.compact(), expected);

        Bytes out_expected(packed * count);
        ref::merge(out_expected.data(), src.data(), dst.data(), alpha.data(), lower_alpha.data(),
                   step, 1, 1, channels, count, func);
        IsolatedPixels ilayer(dst, width, count, fence);
        FencedStream fout(Bytes(packed * count), fence);
        host().merge(fout.first(), isrc.pixel(0), ilayer.pixel(0), ialpha.pixel(0),
                     ilower.pixel(0), wide, std::int32_t(wide), std::int32_t(wide), channels,
                     count, func);
        EXPECT_EQ(fout.bytes(), out_expected);
      }
    }
  }
}

// Calls that process no pixel get pointers into memory that faults on any access.
TEST(Fences, CallsThatProcessNoPixelTouchNothing) {
  testsupport::NoAccessPage page;
  std::uint8_t *p = page.data();
  struct Case {
    const char *what;
    std::uint32_t step, count;
  };
  const Case cases[] = {{"count 0", 3, 0}, {"step 0", 0, 1000}, {"step 0, count max", 0, UINT32_MAX}};
  for (const Case &c : cases) {
    for (int func : {0, 1}) {
      for (int channels : {1, 3}) {
        SCOPED_TRACE(testing::Message() << c.what << ", func " << func << ", channels " << channels);
        host().blend(p, p, p, c.step, 1, channels, c.count, func);
        host().merge(p, p, p, p, p, c.step, 1, -1, channels, c.count, func);
      }
    }
  }
}

// A blend function or layout that is not offered returns without reading or writing a byte.
TEST(Fences, RefusedCallsTouchNothing) {
  testsupport::NoAccessPage page;
  std::uint8_t *p = page.data();
  struct Case {
    int func, channels;
  };
  const Case cases[] = {{2, 3},  {-1, 3}, {INT32_MIN, 1}, {INT32_MAX, 1}, {0, 0},
                        {0, 2},  {1, 4},  {1, -1},        {0, -3},        {2, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "func " << c.func << ", channels " << c.channels);
    host().blend(p, p, p, 4, 1, c.channels, 16, c.func);
    host().merge(p, p, p, p, p, 4, 1, 1, c.channels, 16, c.func);
  }
}

// Address width: three pixels 2^31 bytes apart span more than 4 GiB, and the alpha strides
// -2^31 and 2^31 - 1 reach across that too. Computing count * step in 32 bits, or widening a
// stride without its sign, lands on the faulting rest of the reservation or on the wrong pixel.
TEST(Fences, SpansWiderThanFourGigabytes) {
#if UINTPTR_MAX <= 0xffffffffu
  GTEST_SKIP() << "32-bit addresses";
#else
  constexpr std::size_t kStep = std::size_t(1) << 31;
  constexpr std::int32_t kBack = INT32_MIN, kAhead = INT32_MAX;
  testsupport::SparseSpace space((std::size_t(1) << 32) + (std::size_t(1) << 20));
  if (!space.ok()) {
    std::printf("skipped: the system does not reserve 4 GiB of address space\n");
    GTEST_SKIP() << "the system does not reserve 4 GiB of address space";
  }
  const std::size_t page = testsupport::page_size();
  std::uint8_t *const src = space.base(), *const dst = src + page;
  std::uint8_t *const alpha_back = src + 2 * page + 2 * kStep;  // pixel k at - k * 2^31
  std::uint8_t *const alpha_ahead = src + 3 * page;             // pixel k at + k * (2^31 - 1)
  for (int k = 0; k < 3; ++k) {
    space.open(src + k * kStep);
    space.open(dst + k * kStep);
    space.open(alpha_back - k * kStep);
    space.open(alpha_ahead + k * (kStep - 1));
  }
  testsupport::Rng rng(4);
  for (int func : {0, 1}) {
    for (int channels : {1, 3}) {
      SCOPED_TRACE(testing::Message() << "func " << func << ", channels " << channels);
      // The same pixels packed, for the reference.
      const Bytes s = rng.bytes(3 * channels);
      Bytes d = rng.bytes(3 * channels);
      const Bytes a = rng.bytes(3), b = rng.bytes(3);
      for (int k = 0; k < 3; ++k) {
        std::memcpy(src + k * kStep, &s[k * channels], channels);
        std::memcpy(dst + k * kStep, &d[k * channels], channels);
        alpha_back[-std::ptrdiff_t(k * kStep)] = a[k];
        alpha_ahead[k * (kStep - 1)] = b[k];
      }
      Bytes want = d;
      ref::blend(want.data(), s.data(), a.data(), channels, 1, channels, 3, func);
      host().blend(dst, src, alpha_back, std::uint32_t(kStep), kBack, channels, 3, func);
      for (int k = 0; k < 3; ++k)
        EXPECT_EQ(Bytes(dst + k * kStep, dst + k * kStep + channels),
                  Bytes(&want[k * channels], &want[(k + 1) * channels])) << "blend, pixel " << k;

      // merge reads the canvas as it now is.
      for (int k = 0; k < 3; ++k) std::memcpy(&d[k * channels], dst + k * kStep, channels);
      const std::size_t packed = std::size_t(channels) + 1;
      Bytes out(3 * packed, 0x5a), out_want(3 * packed, 0x5a);
      ref::merge(out_want.data(), s.data(), d.data(), a.data(), b.data(), channels, 1, 1, channels, 3, func);
      host().merge(out.data(), src, dst, alpha_back, alpha_ahead, std::uint32_t(kStep), kBack, kAhead,
                   channels, 3, func);
      EXPECT_EQ(out, out_want) << "merge";
    }
  }
#endif
}

}  // namespace
