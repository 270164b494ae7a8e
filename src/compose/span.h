// Pixel spans as the compositing calls receive them, and the one walk every scalar kernel uses.
//
// Cursors are kept as plain addresses: the walk may step a cursor past the caller's buffer (after
// the last pixel, or below the first alpha sample with a negative stride), and address arithmetic
// does that without forming an out-of-range pointer. A cursor is only turned into a pointer for the
// pixel it is on. Strides are in address width; signed alpha strides are widened with their sign
// and applied modulo 2^N, which is subtraction for a negative stride.
#ifndef PALLEMO_COMPOSE_SPAN_H
#define PALLEMO_COMPOSE_SPAN_H

#include <cstdint>

namespace pallemo {

using addr_t = std::uintptr_t;

// Static, as everything the ISA files compile is: no copy built with one file's flags can be the
// one another file calls.
static inline addr_t address_of(const void *p) { return reinterpret_cast<addr_t>(p); }
static inline std::uint8_t *bytes_at(addr_t a) { return reinterpret_cast<std::uint8_t *>(a); }
static inline addr_t widen_stride(std::int32_t stride) {
  return static_cast<addr_t>(static_cast<std::intptr_t>(stride));
}

// A span ends at src + count * step, computed once; only the src cursor is compared with it, so a
// step of 0 processes no pixel whatever the count.
static inline addr_t span_end(const void *src, std::uint32_t step, std::uint32_t count) {
  return address_of(src) + static_cast<addr_t>(count) * static_cast<addr_t>(step);
}

// A layer span over an opaque canvas (blend).
struct BlendSpan {
  addr_t dst, src, alpha;
  addr_t end;
  addr_t step, alpha_step;
};

// An upper and a lower layer span into a packed output span (merge).
struct MergeSpan {
  addr_t out, src, dst, src_alpha, dst_alpha;
  addr_t end;
  addr_t step, src_alpha_step, dst_alpha_step;
};

static inline BlendSpan make_blend_span(std::uint8_t *dst, const std::uint8_t *src,
                                 const std::uint8_t *alpha, std::uint32_t step,
                                 std::int32_t alpha_step, std::uint32_t count) {
  return BlendSpan{address_of(dst), address_of(src), address_of(alpha), span_end(src, step, count),
                   step, widen_stride(alpha_step)};
}

static inline MergeSpan make_merge_span(std::uint8_t *out, const std::uint8_t *src,
                                 const std::uint8_t *dst, const std::uint8_t *src_alpha,
                                 const std::uint8_t *dst_alpha, std::uint32_t step,
                                 std::int32_t src_alpha_step, std::int32_t dst_alpha_step,
                                 std::uint32_t count) {
  return MergeSpan{address_of(out),       address_of(src),
                   address_of(dst),       address_of(src_alpha),
                   address_of(dst_alpha), span_end(src, step, count),
                   step,                  widen_stride(src_alpha_step),
                   widen_stride(dst_alpha_step)};
}

// Applies op(dst pixel, src pixel, alpha) to every pixel of the span, in order.
template <class PixelOp>
static inline void walk_blend(BlendSpan s, PixelOp op) {
  for (; s.src < s.end; s.src += s.step, s.dst += s.step, s.alpha += s.alpha_step)
    op(bytes_at(s.dst), bytes_at(s.src), *bytes_at(s.alpha));
}

// Applies op(out pixel, src pixel, dst pixel, src alpha, dst alpha) to every pixel of the span;
// out moves by the packed pixel size whatever step is.
template <unsigned kOutBytes, class PixelOp>
static inline void walk_merge(MergeSpan s, PixelOp op) {
  for (; s.src < s.end; s.src += s.step, s.dst += s.step, s.out += kOutBytes,
                        s.src_alpha += s.src_alpha_step, s.dst_alpha += s.dst_alpha_step)
    op(bytes_at(s.out), bytes_at(s.src), bytes_at(s.dst), *bytes_at(s.src_alpha),
       *bytes_at(s.dst_alpha));
}

}  // namespace pallemo

#endif  // PALLEMO_COMPOSE_SPAN_H
