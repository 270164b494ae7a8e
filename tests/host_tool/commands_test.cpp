// pallemo-host end to end: the built program on PNG files these tests write, every result
// checked pixel by pixel against the formulas, and every error path.
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "host_tool.h"
#include "spans.h"

namespace {

using namespace hosttool;
namespace fs = std::filesystem;
using pngfiles::Picture;

TEST_F(HostTool, ListShowsKeysAndDecodedNames) {
  Result r = run({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0  niti  二値化（修正版）\n1  gray  グレースケール化\n");
  r = run({"list", "--raw"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "0  niti  二値化（修正版）  93 F1 92 6C 89 BB 81 69 8F 43 90 B3 94 C5 81 6A\n"
            "1  gray  グレースケール化  83 4F 83 8C 81 5B 83 58 83 50 81 5B 83 8B 89 BB\n");
}

// Every pairing of grey, grey-alpha, colour and colour-alpha images, through both functions.
TEST_F(HostTool, BlendAndMergeEveryImageKind) {
  unsigned seed = 1;
  for (int func = 0; func < 2; ++func) {
    for (int first = 1; first <= 4; ++first) {
      for (int second = 1; second <= 4; ++second) {
        SCOPED_TRACE(testing::Message() << kFuncs[func] << ", channels " << first << " and " << second);
        const Picture a = random_picture(7, 5, first, seed++), b = random_picture(7, 5, second, seed++);
        const std::string pa = write("a.png", a), pb = write("b.png", b);
        // The function by key and by index.
        const std::string f = seed % 4 == 1 ? std::to_string(func) : kFuncs[func];

        Result r = run({"blend", "--func", f, pa, pb, path("blend.png")});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_same(pngfiles::read(path("blend.png")), expected_blend(func, a, b));

        r = run({"merge", "--func=" + f, pa, pb, path("merge.png")});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_same(pngfiles::read(path("merge.png")), expected_merge(func, a, b));
      }
    }
  }
}

// PNGs that are not 8-bit are read as 8-bit samples: both inputs in each encoding.
TEST_F(HostTool, ReadsEveryEncodingAsEightBits) {
  struct Case {
    const char *what;
    int channels;
    pngfiles::Encoding encoding;
    int levels;  // distinct sample values the encoding holds
  };
  const Case cases[] = {
      {"grey 1-bit", 1, {1, false, false}, 2},
      {"grey 2-bit", 1, {2, false, false}, 4},
      {"grey 4-bit, interlaced", 1, {4, false, true}, 16},
      {"grey 16-bit", 1, {16, false, false}, 256},
      {"grey-alpha 16-bit, interlaced", 2, {16, false, true}, 256},
      {"colour 16-bit", 3, {16, false, false}, 256},
      {"colour-alpha 16-bit", 4, {16, false, false}, 256},
      {"colour-alpha interlaced", 4, {8, false, true}, 256},
      {"grey palette", 1, {8, true, false}, 256},
      {"colour palette, interlaced", 3, {8, true, true}, 256},
  };
  unsigned seed = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Picture canvas = random_picture(9, 6, c.channels, seed++), layer = random_picture(9, 6, c.channels, seed++);
    for (Picture *p : {&canvas, &layer})
      for (auto &v : p->samples) v = std::uint8_t(v / (256 / c.levels) * (255 / (c.levels - 1)));
    const std::string pc = write("canvas.png", canvas, c.encoding), pl = write("layer.png", layer, c.encoding);
    // A palette holds colours: a grey palette picture reads as colour.
    if (c.encoding.palette && c.channels == 1)
      for (Picture *p : {&canvas, &layer}) *p = widened(*p);
    for (int func = 0; func < 2; ++func) {
      Result r = run({"blend", "--func", kFuncs[func], pc, pl, path("out.png")});
      ASSERT_EQ(r.status, 0) << r.err;
      expect_same(pngfiles::read(path("out.png")), expected_blend(func, canvas, layer));
      r = run({"merge", "--func", kFuncs[func], pl, pc, path("out.png")});
      ASSERT_EQ(r.status, 0) << r.err;
      expect_same(pngfiles::read(path("out.png")), expected_merge(func, layer, canvas));
    }
  }
}

// The layer placed anywhere on the image below, of any size (negative places, partly and
// entirely outside), at any opacity, against the formulas with the layer's alpha scaled. Both
// spellings of a negative place (--x -3 and --x=-3) are taken; a layer entirely outside is said.
TEST_F(HostTool, PlacedLayerAtAnOpacity) {
  struct Case {
    std::uint32_t lw, lh;
    std::int64_t x, y;
    const char *opacity;
    unsigned byte;  // round(opacity × 255 / 100), halves up
  };
  const Case cases[] = {
      {7, 5, 0, 0, "100", 255},   {3, 2, 2, 1, "50", 128},       {9, 8, -3, -2, "37.5", 96},
      {4, 4, 5, 3, "0", 0},       {12, 1, -4, 4, "0.2", 1},      {2, 9, 6, -3, "99.9", 255},
      {7, 5, 7, 0, "100", 255},   {7, 5, -7, 0, "100", 255},     {1, 1, 0, 4, "60", 153},
      {20, 20, -9223372036854775807 - 1, 9223372036854775807, "100", 255},
  };
  unsigned seed = 40;
  for (const Case &c : cases) {
    for (const bool merge : {false, true}) {
      const int below_channels = int(seed % 4) + 1, layer_channels = int((seed / 4) % 4) + 1;
      SCOPED_TRACE(testing::Message() << (merge ? "merge " : "blend ") << c.lw << "x" << c.lh << " at (" << c.x
                                      << ", " << c.y << "), opacity " << c.opacity << ", channels " << layer_channels
                                      << " over " << below_channels);
      const Picture below = random_picture(7, 5, below_channels, seed++), layer = random_picture(c.lw, c.lh, layer_channels, seed++);
      const std::string pb = write("below.png", below), pl = write("layer.png", layer);
      const std::string x = std::to_string(c.x), y = std::to_string(c.y);
      std::vector<std::string> args{merge ? "merge" : "blend", "--func", "gray", "--x", x, "--y=" + y,
                                    "--opacity", c.opacity};
      if (merge) args.insert(args.end(), {pl, pb, path("out.png")});
      else args.insert(args.end(), {pb, pl, path("out.png")});
      const Result r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      expect_same(pngfiles::read(path("out.png")), expected_placed(merge, 1, layer, below, c.x, c.y, c.byte));
      const bool outside = c.x >= 7 || c.y >= 5 || c.x + std::int64_t(c.lw) <= 0 || c.y + std::int64_t(c.lh) <= 0;
      EXPECT_EQ(r.err, outside ? "pallemo-host: warning: " + pl + " (" + std::to_string(c.lw) + "x" +
                                     std::to_string(c.lh) + ") at (" + x + ", " + y + ") lies entirely outside " +
                                     pb + " (7x5): nothing of it is composited\n"
                               : "");
    }
  }
}

// A layer much taller than the image below, placed on it in many bands: its rows above and
// below are read past, on any number of threads; a layer damaged below the image still fails.
TEST_F(HostTool, TallLayerPlacedInBands) {
  const Picture below = random_picture(300, 700, 3, 50), layer = random_picture(150, 3000, 4, 51);
  const std::string pb = write("below.png", below), pl = write("layer.png", layer);
  for (const char *threads : {"1", "3", "8"}) {
    SCOPED_TRACE(threads);
    const Result r = run({"--threads", threads, "blend", "--func", "niti", "--x", "100", "--y", "-1200",
                          "--opacity", "80", pb, pl, path("out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same(pngfiles::read(path("out.png")), expected_placed(false, 0, layer, below, 100, -1200, 204));
  }
  const std::string whole = slurp(pl), cut = path("cut.png");
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() * 9 / 10);
  std::ofstream(path("out.png")) << "keep";
  const Result r = run({"blend", "--func", "niti", "--y", "-1200", pb, cut, path("out.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(cut + ": damaged or truncated PNG at row "), std::string::npos) << r.err;
  EXPECT_EQ(slurp(path("out.png")), "keep");
}

// A module whose keys are the digits of the other function's index ("1" at index 0, "0" at
// index 1, each function writing its own index into every sample) would make --func 1 run
// function 0: an index is an index, so such a module is refused when it is loaded, with what is
// wrong with it, and nothing is written.
TEST_F(HostTool, ModuleWhoseKeysReadAsOtherIndicesIsRefused) {
  const std::string pb = write("below.png", random_picture(5, 4, 3, 60)), pl = write("layer.png", random_picture(5, 4, 4, 61));
  for (const char *func : {"0", "1"}) {
    SCOPED_TRACE(func);
    const Result r = run({"--module", PALLEMO_DIGIT_KEYS_MODULE_PATH, "blend", "--func", func, pb, pl, path("out.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("has the key \"1\", which hosts read as the index of blend function 1"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(path("out.png")));
  }
}

// Threads are counted by the processors the program may run on, not those the machine has.
TEST_F(HostTool, ThreadsFollowTheProcessorsAllowed) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2 ||
      std::system("taskset -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs taskset and two processors";
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  // Tall enough for many bands (19): only the processors bound the threads. On one processor of
  // those allowed, and on up to three, never all.
  const std::string pa = write("a.png", random_picture(200, 4000, 4, 70)), pb = write("b.png", random_picture(200, 4000, 3, 71));
  for (const std::size_t n : {std::size_t(1), std::min<std::size_t>(3, cpus.size() - 1)}) {
    SCOPED_TRACE(n);
    std::string list;
    for (std::size_t i = 0; i < n; ++i) list += (i ? "," : "") + std::to_string(cpus[i]);
    const std::string command = "taskset -c " + list + " " + quote(PALLEMO_HOST_PATH) + " --verbose blend --func gray " +
                                quote(pb) + " " + quote(pa) + " " + quote(path("out.png")) + " 2>" + quote(path("err.txt"));
    ASSERT_EQ(std::system(command.c_str()), 0) << slurp(path("err.txt"));
    const std::string shown = " on " + std::to_string(n) + " threads: ";
    EXPECT_NE(slurp(path("err.txt")).find(shown), std::string::npos) << slurp(path("err.txt"));
  }
}

// Pictures with a side of over a million pixels, as other programs write them (Pillow here):
// read as any other, a band at a time, and composited by the formulas.
TEST_F(HostTool, SidesOverAMillionPixels) {
  if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) GTEST_SKIP() << "needs Pillow";
  const auto raw = [&](const std::string &name, std::uint32_t w, std::uint32_t h, int channels) {
    const std::string bytes = slurp(path(name));
    EXPECT_EQ(bytes.size(), std::size_t(w) * h * std::size_t(channels));
    return Picture{w, h, channels, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  };
  for (const auto &[w, h] : {std::pair<std::uint32_t, std::uint32_t>{2, 1000001}, {1000001, 2}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    // Pillow writes the pair, and their pixels raw, from one seeded stream of bytes.
    const std::string make =
        "import random, sys, PIL.Image as I\n"
        "w, h, d = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]\n"
        "r = random.Random(7)\n"
        "for name, mode, n in (('canvas', 'RGB', 3), ('layer', 'RGBA', 4)):\n"
        "    b = r.randbytes(w * h * n)\n"
        "    I.frombytes(mode, (w, h), b).save(d + '/' + name + '.png')\n"
        "    open(d + '/' + name + '.raw', 'wb').write(b)\n";
    const std::string read = "import sys, PIL.Image as I\nopen(sys.argv[2], 'wb').write(I.open(sys.argv[1]).tobytes())\n";
    ASSERT_EQ(std::system(("/usr/bin/python3 -c " + quote(make) + " " + std::to_string(w) + " " + std::to_string(h) +
                           " " + quote(dir_.string()))
                              .c_str()),
              0);
    const Picture canvas = raw("canvas.raw", w, h, 3), layer = raw("layer.raw", w, h, 4);
    {
      const int func = w < h ? 0 : 1;
      const Result r = run({"blend", "--func", kFuncs[func], path("canvas.png"), path("layer.png"), path("out.png")});
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(std::system(("/usr/bin/python3 -c " + quote(read) + " " + quote(path("out.png")) + " " +
                             quote(path("out.raw")))
                                .c_str()),
                0);
      expect_same(raw("out.raw", w, h, 3), expected_blend(func, canvas, layer));
    }
  }
}

TEST_F(HostTool, ThreadCountDoesNotChangeResults) {
  const Picture a = random_picture(11, 13, 4, 7), b = random_picture(11, 13, 3, 8);
  const std::string pa = write("a.png", a), pb = write("b.png", b);
  for (const char *threads : {"1", "4", "13", "64", "999999"}) {
    SCOPED_TRACE(threads);
    Result r = run({"--threads", threads, "blend", "--func", "gray", pa, pb, path("out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same(pngfiles::read(path("out.png")), expected_blend(1, a, b));
  }
  Result r = run({"--verbose", "merge", "--func", "niti", pa, pb, path("out.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Mpixel/s"), std::string::npos) << r.err;
}

// The chunks of a PNG file: each one's CRC checked, the IDAT data joined. Empty on a bad CRC.
std::vector<std::uint8_t> idat_stream(const std::string &file, int *idat_chunks) {
  const std::string b = slurp(file);
  std::vector<std::uint8_t> idat;
  *idat_chunks = 0;
  for (std::size_t i = 8; i + 12 <= b.size();) {
    const auto at = [&](std::size_t k) { return std::uint32_t(std::uint8_t(b[k])); };
    const std::uint32_t n = at(i) << 24 | at(i + 1) << 16 | at(i + 2) << 8 | at(i + 3);
    const auto *data = reinterpret_cast<const Bytef *>(b.data() + i + 4);
    const std::uint32_t crc = at(i + 8 + n) << 24 | at(i + 9 + n) << 16 | at(i + 10 + n) << 8 | at(i + 11 + n);
    if (crc32(crc32(0, nullptr, 0), data, n + 4) != crc) return {};
    if (b.compare(i + 4, 4, "IDAT") == 0) {
      idat.insert(idat.end(), data + 4, data + 4 + n);
      ++*idat_chunks;
    }
    i += 12 + n;
  }
  return idat;
}

// Every compression level and thread count gives the same pixels, in one zlib stream that zlib
// inflates to its end with the checksum right, and the same bytes at one level whatever the
// thread count; the default level is no larger than libpng's own default for the same pixels
// (within 2%).
TEST_F(HostTool, CompressionLevelsAndThreadsWriteTheSamePixels) {
  // Tall enough for several bands; smooth, so that compression has something to find.
  Picture canvas{300, 1100, 3, {}}, layer{300, 1100, 4, {}};
  testsupport::Rng rng(5);
  for (std::uint32_t y = 0; y < canvas.height; ++y)
    for (std::uint32_t x = 0; x < canvas.width; ++x) {
      for (int c = 0; c < 3; ++c) canvas.samples.push_back(std::uint8_t((x + 2 * y + 40 * c) / 5 + rng.uniform(0, 3)));
      for (int c = 0; c < 4; ++c) layer.samples.push_back(std::uint8_t((3 * x + y + 60 * c) / 7 + rng.uniform(0, 2)));
    }
  const std::string pc = write("canvas.png", canvas), pl = write("layer.png", layer);
  const Picture want = expected_blend(1, canvas, layer);
  for (const char *level : {"0", "1", "6", "9"}) {
    for (const char *threads : {"1", "3"}) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", threads " << threads);
      const std::string out = path(std::string("out-") + level + "-" + threads + ".png");
      const Result r = run({"--compression", level, "--threads", threads, "blend", "--func", "gray", pc, pl, out});
      ASSERT_EQ(r.status, 0) << r.err;
      expect_same(pngfiles::read(out), want);
      int chunks = 0;
      std::vector<std::uint8_t> stream = idat_stream(out, &chunks);
      ASSERT_FALSE(stream.empty()) << "a chunk's CRC is wrong";
      EXPECT_GT(chunks, 1) << "expected a chunk per band";
      std::vector<std::uint8_t> raw(std::size_t(want.height) * (std::size_t(want.width) * 3 + 1) + 1);
      z_stream z{};
      ASSERT_EQ(inflateInit(&z), Z_OK);
      z.next_in = stream.data();
      z.avail_in = uInt(stream.size());
      z.next_out = raw.data();
      z.avail_out = uInt(raw.size());
      EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);  // the Adler-32 at the end checked
      EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the stream";
      EXPECT_EQ(z.total_out, raw.size() - 1);
      inflateEnd(&z);
    }
  }
  // The bands are cut by the width alone, so the pool's size never changes a byte.
  for (const char *level : {"0", "1", "6", "9"}) {
    const std::string prefix = std::string("out-") + level;
    EXPECT_TRUE(slurp(path(prefix + "-1.png")) == slurp(path(prefix + "-3.png"))) << "level " << level;
  }
  const std::string by_libpng = write("libpng.png", want);
  EXPECT_LE(double(fs::file_size(path("out-6-3.png"))), 1.02 * double(fs::file_size(by_libpng)));
  EXPECT_LT(fs::file_size(path("out-9-1.png")), fs::file_size(path("out-0-1.png")));
  const Result bad = run({"--compression", "10", "blend", "--func", "gray", pc, pl, path("x.png")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--compression"), std::string::npos) << bad.err;
}

TEST_F(HostTool, DemoWritesItsPicturesAndTheirResults) {
  const std::string dir = path("show");
  const Result r = run({"demo", dir});
  ASSERT_EQ(r.status, 0) << r.err;
  struct File {
    const char *name;
    std::uint32_t width, height;
    int channels;
  };
  const File files[] = {{"canvas.png", 320, 200, 3},     {"layer.png", 320, 200, 4},
                        {"lower.png", 320, 200, 4},      {"blend-niti.png", 320, 200, 3},
                        {"blend-gray.png", 320, 200, 3}, {"merge-niti.png", 320, 200, 4},
                        {"merge-gray.png", 320, 200, 4}, {"demo.png", 1320, 424, 3}};
  std::string listed;
  for (const File &f : files) {
    SCOPED_TRACE(f.name);
    const std::string file = (fs::path(dir) / f.name).string();
    listed += file + "\n";
    const Picture p = pngfiles::read(file);
    EXPECT_EQ(p.width, f.width);
    EXPECT_EQ(p.height, f.height);
    EXPECT_EQ(p.channels, f.channels);
  }
  EXPECT_EQ(r.out, listed);
  // The results are the functions applied to the pictures beside them.
  const auto read = [&](const char *name) { return pngfiles::read((fs::path(dir) / name).string()); };
  const Picture canvas = read("canvas.png"), layer = read("layer.png"), lower = read("lower.png");
  expect_same(read("blend-niti.png"), expected_blend(0, canvas, layer));
  expect_same(read("blend-gray.png"), expected_blend(1, canvas, layer));
  expect_same(read("merge-niti.png"), expected_merge(0, layer, lower));
  expect_same(read("merge-gray.png"), expected_merge(1, layer, lower));
}

// Every failure: its exit status, a one-line message naming the problem, and the output file
// left exactly as it was, with nothing else left behind.
TEST_F(HostTool, ErrorsAreReportedAndLeaveTheOutputAlone) {
  const std::string good = write("good.png", random_picture(4, 3, 3, 1));
  const std::string other = write("other.png", random_picture(5, 3, 3, 2));
  const std::string text = path("text.png");
  std::ofstream(text) << "this is not a picture\n";
  const std::string whole = slurp(good), cut = path("cut.png");
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() / 2);
  const std::string out = path("out.png");
  // A module cut short: mapped as it is, it would end the process with a bus error.
  const std::string cut_module = path("cut.so");
  std::ofstream(cut_module, std::ios::binary) << slurp(PALLEMO_MODULE_PATH).substr(0, 3000);
  // The module with the machine its header names changed: a loader says only "No such file".
  std::string module_bytes = slurp(PALLEMO_MODULE_PATH);
  module_bytes[18] = char(243), module_bytes[19] = 0;  // RISC-V
  const std::string foreign_module = path("foreign.so");
  std::ofstream(foreign_module, std::ios::binary) << module_bytes;
  // A second name of the module loaded: written into, the running code would change under it.
  const std::string module_copy = path("module.so"), module_link = path("module-link.so");
  fs::copy_file(PALLEMO_MODULE_PATH, module_copy);
  fs::create_hard_link(module_copy, module_link);

  const CommandCase cases[] = {
      {"missing input", {"blend", "--func", "niti", path("none.png"), good, out}, 1, "none.png"},
#ifdef PALLEMO_HOST_HAS_VIPS
      {"not a picture", {"merge", "--func", "gray", good, text, out}, 1, text + ": not a picture pallemo-host reads"},
#else
      {"not a PNG", {"merge", "--func", "gray", good, text, out}, 1, text + ": not a PNG file"},
#endif
      {"input a folder", {"blend", "--func", "niti", good, dir_.string(), out}, 1, "Is a directory"},
      {"truncated PNG", {"blend", "--func", "gray", cut, good, out}, 1, "truncated"},
      {"place not a whole number", {"blend", "--func", "niti", "--x", "1.5", good, good, out}, 2,
       "--x must be an integer, not 1.5"},
      {"place beyond 64 bits", {"blend", "--func", "niti", "--y=-9223372036854775809", good, good, out}, 2,
       "--y is out of range: -9223372036854775809 is not from -9223372036854775808 to 9223372036854775807"},
      {"opacity over 100", {"merge", "--func", "niti", "--opacity", "100.5", good, other, out}, 2,
       "--opacity must be from 0 to 100, not 100.5"},
      {"opacity below 0", {"merge", "--func", "niti", "--opacity=-1", good, other, out}, 2,
       "--opacity must be from 0 to 100, not -1"},
      {"opacity not a number", {"blend", "--func", "gray", "--opacity", "half", good, good, out}, 2,
       "--opacity must be a number from 0 to 100, not half"},
      {"opacity NaN", {"blend", "--func", "gray", "--opacity", "nan", good, good, out}, 2,
       "--opacity must be from 0 to 100, not nan"},
      {"output folder missing", {"blend", "--func", "niti", good, good, path("no/out.png")}, 1, "no/out.png"},
      {"unknown function", {"blend", "--func", "sepia", good, good, out}, 2, "unknown blend function sepia"},
      {"index outside the catalogue", {"merge", "--func", "2", good, good, out}, 2, "unknown blend function 2"},
      {"no function", {"blend", good, good, out}, 2, "needs --func"},
      {"operands missing", {"merge", "--func", "gray", good, out}, 2, "two input files"},
      {"two commands", {"blend", "merge", "--func", "gray", good, good, out}, 2, "two input files"},
      {"unknown command", {"paint", good}, 2, "unknown command paint"},
      {"no command", {}, 2, "no command"},
      {"unknown option", {"--fast", "list"}, 2, "unknown option --fast"},
      {"bad thread count", {"--threads", "0", "list"}, 2, "--threads"},
      {"module missing", {"--module", path("nothing.so"), "blend", "--func", "niti", good, good, out}, 1, "nothing.so"},
      {"module cut short", {"--module", cut_module, "blend", "--func", "niti", good, good, out}, 1, cut_module + ": truncated"},
      {"module without merge", {"--module", PALLEMO_PARTIAL_MODULE_PATH, "merge", "--func", "0", good, good, out}, 1, "no export named blend"},
      {"module path empty", {"--module", "", "list"}, 2, "--module needs a path"},
      {"module of another machine", {"--module", foreign_module, "list"}, 1, "a module built for RISC-V"},
      {"output is the module in use", {"--module", module_copy, "blend", "--func", "niti", good, good, module_link}, 1,
       "module-link.so: is the module in use"},
  };
  for (const CommandCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(out) << "keep";
    const auto before = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(slurp(out), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), before);
  }
}

// Control characters in a file name are written escaped, never raw to the terminal.
TEST_F(HostTool, ControlCharactersInNamesAreEscaped) {
  const std::string good = write("good.png", random_picture(4, 3, 3, 1));
  // ESC, a newline, C1's CSI in UTF-8 and as the raw byte an 8-bit terminal takes for it.
  const std::string odd = path("red\x1b[31m\nname\xc2\x9b\x9b.png");
  const Result r = run({"blend", "--func", "niti", odd, good, path("out.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("red\\x1B[31m\\nname\\xC2\\x9B\\x9B.png"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.err.find('\x9b'), std::string::npos);
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

// Image data for more rows than the header says: read as the header says, with a warning that
// names the file.
TEST_F(HostTool, RowsBeyondTheHeaderAreWarnedOf) {
  const Picture tall = random_picture(6, 10, 3, 3), layer = random_picture(6, 5, 4, 4);
  std::string bytes = slurp(write("tall.png", tall));
  bytes[23] = 5;  // IHDR's height, big-endian, then its CRC
  const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(bytes.data() + 12), 17);
  for (int k = 0; k < 4; ++k) bytes[29 + std::size_t(k)] = char(crc >> (24 - 8 * k));
  const std::string canvas = path("canvas.png");
  std::ofstream(canvas, std::ios::binary) << bytes;
  const Result r = run({"blend", "--func", "gray", canvas, write("layer.png", layer), path("out.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("pallemo-host: warning: " + canvas + ": "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  Picture top = tall;
  top.height = 5;
  top.samples.resize(std::size_t(6 * 5 * 3));
  expect_same(pngfiles::read(path("out.png")), expected_blend(1, top, layer));
}

// File names that are also command names are operands of the command given: a result named
// "list" is written, not the catalogue printed.
TEST_F(HostTool, OperandsNamedLikeCommandsAreFiles) {
  const Picture canvas = random_picture(5, 4, 3, 21), layer = random_picture(5, 4, 4, 22);
  write("canvas.png", canvas);
  write("layer.png", layer);
  write("merge", canvas);
  // The names as a user types them, without a folder; the test's own folder restored after.
  struct InFolder {
    fs::path was = fs::current_path();
    explicit InFolder(const fs::path &dir) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(was); }
  } in_folder(dir_);
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const Case cases[] = {
      {{"blend", "--func", "gray", "canvas.png", "layer.png", "list"}, "list"},
      {{"blend", "--func", "gray", "canvas.png", "layer.png", "demo"}, "demo"},
      {{"blend", "--func", "gray", "merge", "layer.png", "out.png"}, "out.png"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(fs::is_regular_file(dir_ / c.output));
    expect_same(pngfiles::read(path(c.output)), expected_blend(1, canvas, layer));
  }
}

// What the program prints on standard output is checked as written: a full disk is a failure.
TEST_F(HostTool, StandardOutputThatCannotBeWrittenFails) {
  for (const char *args : {"list", "--version", "--help"}) {
    SCOPED_TRACE(args);
    const std::string command = quote(PALLEMO_HOST_PATH) + " " + args + " >/dev/full 2>/dev/null";
    const int rc = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_NE(WEXITSTATUS(rc), 0);
  }
}

// Without /proc (a chroot, a sandbox), the default module is still the one beside the program,
// never a pallemo.so in the current folder.
TEST_F(HostTool, WithoutProcTheModuleBesideTheProgramIsLoaded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to unmount /proc in a mount namespace of its own";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime reads its options and threads from /proc";
#endif
  if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "cannot make a mount namespace here";
  fs::copy_file(PALLEMO_PARTIAL_MODULE_PATH, path("pallemo.so"));
  const std::string script = "umount -l /proc 2>/dev/null || exit 77; cd " + quote(dir_.string()) + " && exec " +
                             quote(PALLEMO_HOST_PATH) + " list";
  const std::string command = "unshare -m --propagation private sh -c " + quote(script) + " >" +
                              quote(path("stdout.txt")) + " 2>&1";
  const int rc = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  if (WEXITSTATUS(rc) == 77) GTEST_SKIP() << "cannot unmount /proc here";
  EXPECT_EQ(WEXITSTATUS(rc), 0) << slurp(path("stdout.txt"));
  EXPECT_NE(slurp(path("stdout.txt")).find("1  gray"), std::string::npos);
}

TEST_F(HostTool, ModulePathNamedInTheError) {
  const Result r = run({"--module", PALLEMO_PARTIAL_MODULE_PATH, "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(PALLEMO_PARTIAL_MODULE_PATH), std::string::npos) << r.err;
}

TEST_F(HostTool, VersionAndHelp) {
  Result r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("pallemo-host ") + PALLEMO_VERSION + "\n");
  r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: pallemo-host"), std::string::npos) << r.out;
  for (const char *command : {"blend", "merge"}) {
    r = run({command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(std::string("Usage: pallemo-host ") + command), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--func"), std::string::npos) << r.out;
  }
}

}  // namespace
