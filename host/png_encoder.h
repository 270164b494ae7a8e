// PNG encoding with the filtering and deflating spread over threads.
//
// Rows are filtered (each with the filter of least absolute sum, as libpng chooses by default)
// and deflated in bands of rows, each band on its own raw deflate stream that ends in a full
// flush: byte-aligned and independent of what came before, so the bands joined in order make one
// standard zlib stream, with one header and the Adler-32 of all the filtered bytes, combined from
// the bands' own (adler32_combine). The stream is written as one IDAT chunk a band.
#ifndef PALLEMO_HOST_PNG_ENCODER_H
#define PALLEMO_HOST_PNG_ENCODER_H

#include <cstdio>
#include <string>

#include "image.h"

namespace pallemo_host {

// Writes `image` as an 8-bit, non-interlaced PNG to `file`, at zlib's level `options.level` with
// `options.threads` bands deflated at once. On failure returns false with a short reason.
bool encode_png(std::FILE *file, const Image &image, const PngWriteOptions &options, std::string &error);

}  // namespace pallemo_host

#endif  // PALLEMO_HOST_PNG_ENCODER_H
