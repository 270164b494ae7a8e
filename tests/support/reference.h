// A plain reference of both blend functions, written from the formulas with pixel indices, to
// judge the module by. It walks count pixels (none when step is 0) in order and reads every input
// of a pixel before it writes that pixel, so aliased buffers get the sequential result too.
#ifndef PALLEMO_TESTS_REFERENCE_H
#define PALLEMO_TESTS_REFERENCE_H

#include <cstdint>

namespace ref {

int luminance(int blue, int green, int red);

void blend(std::uint8_t *dst, const std::uint8_t *src, const std::uint8_t *alpha,
           std::uint32_t step, std::int32_t alpha_step, int channels, std::uint32_t count,
           int func);

void merge(std::uint8_t *out, const std::uint8_t *src, const std::uint8_t *dst,
           const std::uint8_t *src_alpha, const std::uint8_t *dst_alpha, std::uint32_t step,
           std::int32_t src_alpha_step, std::int32_t dst_alpha_step, int channels,
           std::uint32_t count, int func);

}  // namespace ref

#endif  // PALLEMO_TESTS_REFERENCE_H
