// The libvips module inside a process of the test's own: the module opened as libvips opens it,
// its operations run on images in memory, and every region of a result that libvips may ask for
// (rectangles of any place and size, on one thread or many) against one call of the host kit over
// the whole images. Built with the project's sanitizers, so that each region's pointers into the
// inputs' regions are checked too.
#include <gmodule.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images.h"
#include "module_loader.h"
#include "placement.h"

namespace {

namespace kit = pallemo_hostkit;

struct Image {
  int width = 0, height = 0, bands = 0;
  std::vector<std::uint8_t> pixels;
};

Image random_image(std::mt19937 &rng, int width, int height, int bands) {
  Image im{width, height, bands, std::vector<std::uint8_t>(std::size_t(width) * height * bands)};
  for (std::size_t i = 0; i < im.pixels.size(); ++i) {
    const unsigned v = rng() % 300;
    im.pixels[i] = std::uint8_t(v > 255 ? (v & 1) * 255 : v);  // 0 and 255 often
  }
  return im;
}

kit::ImageView view_of(Image &im) {
  kit::ImageView v;
  v.pixels.data = im.pixels.data();
  v.pixels.pixel_step = im.bands;
  v.pixels.samples = im.bands;
  v.width = im.width;
  v.height = im.height;
  v.row_step = std::ptrdiff_t(im.width) * im.bands;
  return v;
}

class VipsPipeline : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(vips_init("pallemo_vips_pipeline_tests"), 0);
    GModule *m = g_module_open(PALLEMO_VIPS_MODULE_PATH, G_MODULE_BIND_LAZY);
    ASSERT_NE(m, nullptr) << g_module_error();
    std::string error;
    ASSERT_TRUE(module().load(PALLEMO_MODULE_PATH, error)) << error;
  }
  static kit::Module &module() {
    static kit::Module m;
    return m;
  }

  void SetUp() override { g_setenv("PALLEMO_MODULE", PALLEMO_MODULE_PATH, TRUE); }

  // The operation's result image (not yet computed), or null with the libvips error recorded.
  static VipsImage *operation(const char *name, VipsImage *first, VipsImage *second, int x, int y, double opacity,
                              const char *func) {
    VipsImage *out = nullptr;
    if (vips_call(name, first, second, &out, "x", x, "y", y, "opacity", opacity, "func", func, nullptr)) {
      ADD_FAILURE() << vips_error_buffer();
      vips_error_clear();
      return nullptr;
    }
    return out;
  }

  // The composite of the whole images in one call of the kit.
  static Image reference(kit::Op op, std::int32_t func, Image &upper, Image &lower, int x, int y, double opacity) {
    const int samples = kit::result_samples(op, upper.bands, lower.bands);
    Image out{lower.width, lower.height, samples, std::vector<std::uint8_t>(std::size_t(lower.width) * lower.height * samples)};
    const kit::Exports &e = module().exports();
    kit::ComposeScratch s;
    kit::compose_image(kit::Compositor{e.blend, e.merge, op, func}, view_of(upper), view_of(lower), view_of(out),
                       kit::place(upper.width, upper.height, lower.width, lower.height, x, y),
                       kit::Coverage{kit::opacity_from_percent(opacity)}, 0, lower.height, s);
    return out;
  }
};

VipsImage *in_memory(const Image &im) {
  return vips_image_new_from_memory(im.pixels.data(), im.pixels.size(), im.width, im.height, im.bands,
                                    VIPS_FORMAT_UCHAR);
}

struct Case {
  const char *operation;
  kit::Op op;
  int upper_bands, lower_bands, upper_w, upper_h, x, y;
  double opacity;
};

const Case kCases[] = {
    {"pallemo_blend", kit::Op::kBlend, 4, 3, 70, 50, -13, 21, 60},
    {"pallemo_blend", kit::Op::kBlend, 2, 1, 200, 150, 0, 0, 100},
    {"pallemo_blend", kit::Op::kBlend, 1, 4, 30, 300, 90, -40, 33},
    {"pallemo_merge", kit::Op::kMerge, 4, 4, 61, 47, 50, 70, 100},
    {"pallemo_merge", kit::Op::kMerge, 3, 2, 300, 40, -120, -5, 12.5},
    {"pallemo_merge", kit::Op::kMerge, 2, 2, 5, 5, 200, 0, 100},  // wholly outside
};

TEST_F(VipsPipeline, EveryRegionEqualsTheWholeComposite) {
  std::mt19937 rng(33);
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.operation << " " << c.upper_bands << " over " << c.lower_bands << " at "
                                    << c.x << "," << c.y);
    Image upper = random_image(rng, c.upper_w, c.upper_h, c.upper_bands), lower = random_image(rng, 120, 90, c.lower_bands);
    VipsImage *u = in_memory(upper), *l = in_memory(lower);
    const bool blend = c.op == kit::Op::kBlend;
    VipsImage *out = operation(c.operation, blend ? l : u, blend ? u : l, c.x, c.y, c.opacity, "gray");
    ASSERT_NE(out, nullptr);
    const Image want = reference(c.op, 1, upper, lower, c.x, c.y, c.opacity);
    ASSERT_EQ(out->Bands, want.bands);
    VipsRegion *region = vips_region_new(out);
    // Rectangles of every kind: single pixels, rows, columns, across the upper image's edges.
    for (int i = 0; i < 200; ++i) {
      VipsRect r{int(rng() % 120), int(rng() % 90), 1 + int(rng() % 60), 1 + int(rng() % 45)};
      if (i % 4 == 0) r.width = 1;
      if (i % 4 == 1) r.height = 1;
      r.width = std::min(r.width, 120 - r.left);
      r.height = std::min(r.height, 90 - r.top);
      ASSERT_EQ(vips_region_prepare(region, &r), 0) << vips_error_buffer();
      for (int y = r.top; y < r.top + r.height; ++y) {
        const std::uint8_t *got = VIPS_REGION_ADDR(region, r.left, y);
        const std::uint8_t *row = &want.pixels[(std::size_t(y) * want.width + r.left) * want.bands];
        ASSERT_EQ(std::vector<std::uint8_t>(got, got + std::size_t(r.width) * want.bands),
                  std::vector<std::uint8_t>(row, row + std::size_t(r.width) * want.bands))
            << "row " << y << " of " << r.left << "," << r.top << " " << r.width << "x" << r.height;
      }
    }
    g_object_unref(region);
    // The whole result on many threads.
    vips_concurrency_set(4);
    std::size_t size = 0;
    void *all = vips_image_write_to_memory(out, &size);
    ASSERT_NE(all, nullptr) << vips_error_buffer();
    EXPECT_EQ(std::vector<std::uint8_t>(static_cast<std::uint8_t *>(all), static_cast<std::uint8_t *>(all) + size),
              want.pixels);
    g_free(all);
    g_object_unref(out);
    g_object_unref(u);
    g_object_unref(l);
  }
}

}  // namespace
