// Fuzz target: one compositing call decoded from the input (export, blend function, layout,
// count, step, alpha strides, aliasing, fences and pixel data), run with the kernels the exports
// use on this CPU in fenced memory, and compared byte for byte with the scalar kernels and with
// the reference. Calls that are not offered get pointers that fault on any access.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "kernels.h"
#include "platform.h"
#include "reference.h"
#include "spans.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using pallemo::Isa;
using testsupport::Fence;

// Reads the input front to back; past its end every byte reads as 0.
class Input {
 public:
  Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Pixel data: the rest of the input, repeated as needed.
  Bytes bytes(std::size_t n) {
    Bytes v(n);
    const std::size_t rest = size_ - std::min(pos_, size_);
    for (std::size_t i = 0; i < n; ++i) v[i] = rest ? data_[pos_ + (i + salt_) % rest] : std::uint8_t(i * 37);
    salt_ += 101;
    return v;
  }

 private:
  const std::uint8_t *data_;
  std::size_t size_, pos_ = 0, salt_ = 0;
};

void check(bool ok) {
  if (!ok) std::abort();
}

// Strides 0, 1 and the pixel step (the fast layouts' own) most often, then -8 to 8.
std::int32_t alpha_stride(std::uint8_t b, std::uint32_t step) {
  const auto s = std::int8_t(b);
  if (s == 127 || (b & 0xc0) == 0x40) return b & 1 ? std::int32_t(step) : (b >> 1) & 1;
  if (s == -128) return -std::int32_t(step);
  return s % 9;
}

// Where each stream of one call starts in a single arena, when they overlap on purpose.
struct ArenaOffsets {
  std::size_t src = 0, dst = 0, alpha[2] = {0, 0}, out = 0, size = 0;
};

void run_blend_case(Input &in, int func, int channels, std::uint32_t count, std::uint32_t step,
                    const std::int32_t *astep, int aliasing, unsigned fences) {
  const std::uint32_t n = testsupport::processed_pixels(count, step);
  const std::size_t extent = testsupport::colour_extent(count, step, channels);
  if (aliasing == 0 || n == 0) {
    // Separate streams, each against a fence on the side the input picks.
    const Bytes src = in.bytes(extent), dst = in.bytes(extent);
    const Bytes alpha = in.bytes(testsupport::alpha_extent(n, astep[0]));
    const std::size_t origin = testsupport::alpha_origin(n, astep[0]);
    const auto fence = [&](int k) { return (fences >> k) & 1 ? Fence::before : Fence::after; };
    testsupport::FencedStream fdst(dst, fence(0)), fsrc(src, fence(1)), falpha(alpha, fence(2), origin);
    pallemo::call_blend(pallemo::dispatch_isa(), fdst.first(), fsrc.first(), falpha.first(), step,
                       astep[0], channels, count, func);
    Bytes scalar = dst, reference = dst;
    pallemo::call_blend(Isa::c, scalar.data(), src.data(), alpha.data() + origin, step, astep[0],
                       channels, count, func);
    ref::blend(reference.data(), src.data(), alpha.data() + origin, step, astep[0], channels,
               count, func);
    check(fdst.bytes() == scalar && scalar == reference);
    check(fsrc.bytes() == src && falpha.bytes() == alpha);
    return;
  }
  // Overlapping streams in one heap arena sized to fit exactly (the sanitizer guards its ends):
  // 1 the canvas is the layer; 2 alpha inside the layer's pixels; 3 alpha inside the canvas's,
  // which are written as the walk goes.
  const std::size_t region = std::max(extent, std::size_t(n) * step);
  ArenaOffsets l;
  std::int32_t stride = std::int32_t(step);
  if (aliasing == 1) {
    stride = astep[0];
    l.alpha[0] = region + testsupport::alpha_origin(n, stride);
    l.size = region + testsupport::alpha_extent(n, stride);
  } else {
    l.dst = region;
    l.size = 2 * region;
    l.alpha[0] = aliasing == 2 ? l.src + (std::uint32_t(channels) < step ? std::size_t(channels) : 0)
                               : l.dst + std::size_t(channels > 1 ? 1 : 0);
  }
  const Bytes arena = in.bytes(l.size);
  Bytes fast = arena, scalar = arena, reference = arena;
  pallemo::call_blend(pallemo::dispatch_isa(), fast.data() + l.dst, fast.data() + l.src,
                     fast.data() + l.alpha[0], step, stride, channels, count, func);
  pallemo::call_blend(Isa::c, scalar.data() + l.dst, scalar.data() + l.src,
                     scalar.data() + l.alpha[0], step, stride, channels, count, func);
  ref::blend(reference.data() + l.dst, reference.data() + l.src, reference.data() + l.alpha[0],
             step, stride, channels, count, func);
  check(fast == scalar && scalar == reference);
}

void run_merge_case(Input &in, int func, int channels, std::uint32_t count, std::uint32_t step,
                    const std::int32_t *astep, int aliasing, unsigned fences) {
  const std::uint32_t n = testsupport::processed_pixels(count, step);
  const std::size_t extent = testsupport::colour_extent(count, step, channels);
  const std::size_t packed = std::size_t(channels) + 1, out_size = std::size_t(n) * packed;
  if (aliasing == 0 || n == 0 || (aliasing == 3 && step != packed)) {
    const Bytes src = in.bytes(extent), dst = in.bytes(extent), out = in.bytes(out_size);
    Bytes alpha[2];
    std::size_t origin[2];
    for (int k = 0; k < 2; ++k) {
      alpha[k] = in.bytes(testsupport::alpha_extent(n, astep[k]));
      origin[k] = testsupport::alpha_origin(n, astep[k]);
    }
    const auto fence = [&](int k) { return (fences >> k) & 1 ? Fence::before : Fence::after; };
    testsupport::FencedStream fout(out, fence(0)), fsrc(src, fence(1)), fdst(dst, fence(2));
    testsupport::FencedStream fsa(alpha[0], fence(3), origin[0]), fda(alpha[1], fence(4), origin[1]);
    pallemo::call_merge(pallemo::dispatch_isa(), fout.first(), fsrc.first(), fdst.first(),
                       fsa.first(), fda.first(), step, astep[0], astep[1], channels, count, func);
    Bytes scalar = out, reference = out;
    pallemo::call_merge(Isa::c, scalar.data(), src.data(), dst.data(), alpha[0].data() + origin[0],
                       alpha[1].data() + origin[1], step, astep[0], astep[1], channels, count, func);
    ref::merge(reference.data(), src.data(), dst.data(), alpha[0].data() + origin[0],
               alpha[1].data() + origin[1], step, astep[0], astep[1], channels, count, func);
    check(fout.bytes() == scalar && scalar == reference);
    check(fsrc.bytes() == src && fdst.bytes() == dst);
    check(fsa.bytes() == alpha[0] && fda.bytes() == alpha[1]);
    return;
  }
  // 1 one layer merged with itself; 2 each layer carries its alpha inside its pixels; 3 out
  // written over the upper layer, whose pixels (samples, alpha) are as wide as the packed output.
  const std::size_t region = std::max(extent, std::size_t(n) * step);
  ArenaOffsets l;
  std::int32_t strides[2] = {astep[0], astep[1]};
  if (aliasing == 1) {
    l.size = region;
    for (int k = 0; k < 2; ++k) {
      l.alpha[k] = l.size + testsupport::alpha_origin(n, strides[k]);
      l.size += testsupport::alpha_extent(n, strides[k]);
    }
    l.out = l.size;
    l.size += out_size;
  } else {
    const std::size_t inside = std::uint32_t(channels) < step ? std::size_t(channels) : 0;
    l.dst = region;
    l.alpha[0] = l.src + inside;
    l.alpha[1] = l.dst + inside;
    strides[0] = strides[1] = std::int32_t(step);
    l.out = aliasing == 3 ? l.src : 2 * region;
    l.size = aliasing == 3 ? 2 * region : 2 * region + out_size;
  }
  const Bytes arena = in.bytes(l.size);
  Bytes fast = arena, scalar = arena, reference = arena;
  pallemo::call_merge(pallemo::dispatch_isa(), fast.data() + l.out, fast.data() + l.src,
                     fast.data() + l.dst, fast.data() + l.alpha[0], fast.data() + l.alpha[1], step,
                     strides[0], strides[1], channels, count, func);
  pallemo::call_merge(Isa::c, scalar.data() + l.out, scalar.data() + l.src, scalar.data() + l.dst,
                     scalar.data() + l.alpha[0], scalar.data() + l.alpha[1], step, strides[0],
                     strides[1], channels, count, func);
  ref::merge(reference.data() + l.out, reference.data() + l.src, reference.data() + l.dst,
             reference.data() + l.alpha[0], reference.data() + l.alpha[1], step, strides[0],
             strides[1], channels, count, func);
  check(fast == scalar && scalar == reference);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const std::int32_t kFuncs[] = {0, 0, 0, 1, 1, 1, 2, -1};
  static const std::int32_t kChannels[] = {1, 1, 1, 3, 3, 3, 2, 4};
  Input in(data, size);
  const std::uint8_t mode = in.byte();
  const bool merge = mode & 1;
  const int aliasing = (mode >> 1) & 3;
  const unsigned fences = mode >> 3;
  const std::int32_t func = kFuncs[in.byte() % 8], channels = kChannels[in.byte() % 8];
  const std::uint32_t count = in.byte() % 160;  // up to five AVX2 blocks and a tail
  const std::uint8_t s = in.byte();
  const std::uint32_t step = s & 0x80 ? std::uint32_t(std::max(channels, 1)) + (s & 3) : s % 16u;
  const std::int32_t astep[2] = {alpha_stride(in.byte(), step), alpha_stride(in.byte(), step)};

  if ((func != 0 && func != 1) || (channels != 1 && channels != 3)) {
    // Not offered: nothing behind any pointer may be read or written.
    static const testsupport::NoAccessPage page;
    std::uint8_t *p = page.data();
    if (merge)
      pallemo::call_merge(pallemo::dispatch_isa(), p, p, p, p, p, step, astep[0], astep[1], channels, count, func);
    else
      pallemo::call_blend(pallemo::dispatch_isa(), p, p, p, step, astep[0], channels, count, func);
    return 0;
  }
  if (merge)
    run_merge_case(in, func, channels, count, step, astep, aliasing, fences);
  else
    run_blend_case(in, func, channels, count, step, astep, aliasing, fences);
  return 0;
}
