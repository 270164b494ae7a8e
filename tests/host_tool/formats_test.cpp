// pallemo-host on pictures other than PNG, read and written through libvips: made and read
// back here by Pillow (and the vips command), independent of pallemo-host. Lossless formats give
// the PNG path's result exactly, a lossy one comes close; profiles and EXIF are kept, pixels are
// composited as stored; damaged, lying and hostile files fail with nothing left behind.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <thread>

#include "host_tool.h"

namespace {

using namespace hosttool;
namespace fs = std::filesystem;

class HostFormats : public HostTool {
 protected:
  void SetUp() override {
    HostTool::SetUp();
#ifndef PALLEMO_HOST_HAS_VIPS
    GTEST_SKIP() << "pallemo-host is built without libvips";
#endif
    if (std::system("/usr/bin/python3 -c 'import PIL.Image' 2>/dev/null") != 0) GTEST_SKIP() << "needs Pillow";
#ifdef PALLEMO_SANITIZED
    // What the encoders libvips runs leak is theirs to answer for; and libvips, GLib and the
    // codecs are not built for ThreadSanitizer, which does not see their own locks (futexes):
    // only accesses from the instrumented code count.
    setenv("LSAN_OPTIONS", "suppressions=" PALLEMO_THIRD_PARTY_LEAKS, 1);
    setenv("TSAN_OPTIONS", "ignore_noninstrumented_modules=1", 1);
#endif
  }

  // Runs a Python script with Debian's Pillow; its arguments follow.
  void python(const std::string &script, const std::vector<std::string> &args = {}) const {
    std::string command = "/usr/bin/python3 -c " + quote("import sys, PIL.Image as I\n" + script);
    for (const std::string &a : args) command += " " + quote(a);
    command += " 2>" + quote(path("python.txt"));
    ASSERT_EQ(std::system(command.c_str()), 0) << slurp(path("python.txt"));
  }

  // Pictures written by Pillow (in one run of it), each as its name's extension says, with
  // Pillow's save options as Python keywords.
  struct Saved {
    std::string name;
    const Picture *picture;
    std::string options;
  };
  void save_all(const std::vector<Saved> &pictures) const {
    static const char *const modes[] = {"", "L", "LA", "RGB", "RGBA"};
    std::string script;
    for (const Saved &s : pictures) {
      const std::string raw = path(s.name + ".raw");
      std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char *>(s.picture->samples.data()),
                                                std::streamsize(s.picture->samples.size()));
      script += std::string("I.frombytes('") + modes[s.picture->channels] + "', (" + std::to_string(s.picture->width) +
                ", " + std::to_string(s.picture->height) + "), open(" + quote(raw) + ", 'rb').read()).save(" +
                quote(path(s.name)) + (s.options.empty() ? "" : ", " + s.options) + ")\n";
    }
    python(script);
  }
  std::string save(const std::string &name, const Picture &p, const std::string &options = "") const {
    save_all({{name, &p, options}});
    return path(name);
  }

  // A picture of any format Pillow reads, as it decodes it, and what it says of it.
  Picture load(const std::string &file, std::string *info = nullptr) const {
    python("im = I.open(sys.argv[1]); im.load()\n"
           "open(sys.argv[2], 'w').write('%d %d %d\\n' % (im.size[0], im.size[1], len(im.getbands())))\n"
           "open(sys.argv[3], 'wb').write(im.tobytes())\n"
           "icc = im.info.get('icc_profile') or b''\n"
           "exif = im.getexif()\n"
           "open(sys.argv[4], 'w').write('%s %d %s' % (im.format, exif.get(0x0112, 1), icc.hex()))\n",
           {file, path("load.txt"), path("load.raw"), path("info.txt")});
    Picture p;
    std::istringstream(slurp(path("load.txt"))) >> p.width >> p.height >> p.channels;
    const std::string bytes = slurp(path("load.raw"));
    p.samples.assign(bytes.begin(), bytes.end());
    if (info) *info = slurp(path("info.txt"));
    return p;
  }

  std::size_t temporaries() const {
    std::size_t n = 0;
    for (const auto &e : fs::directory_iterator(dir_)) n += e.path().filename().string().rfind(".pallemo-", 0) == 0;
    return n;
  }
};

// Inputs in formats that keep every value (TIFF, lossless WebP with its hidden colours kept, a
// JPEG XL without loss), in every pairing with PNG: the result is the PNG path's, byte for byte.
TEST_F(HostFormats, LosslessInputsGiveThePngResult) {
  struct Case {
    const char *ext, *options;
    int channels[2];  // below, layer
  };
  const Case cases[] = {
      {"tif", "", {1, 2}},
      {"tif", "compression='tiff_deflate'", {3, 4}},
      {"webp", "lossless=True, exact=True", {4, 4}},
  };
  unsigned seed = 1;
  for (const Case &c : cases) {
    const Picture below = random_picture(33, 21, c.channels[0], seed++), layer = random_picture(33, 21, c.channels[1], seed++);
    const std::string pb = write("below.png", below), pl = write("layer.png", layer);
    const std::string vb = path(std::string("below.") + c.ext), vl = path(std::string("layer.") + c.ext);
    save_all({{std::string("below.") + c.ext, &below, c.options}, {std::string("layer.") + c.ext, &layer, c.options}});
    for (const bool merge : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.ext << " " << c.options << (merge ? " merge" : " blend"));
      const std::string cmd = merge ? "merge" : "blend";
      const auto run_on = [&](const std::string &b, const std::string &l, const std::string &out) {
        const Result r = run({cmd, "--func", "gray", "--x", "3", "--y=-2", "--opacity", "70", merge ? l : b,
                              merge ? b : l, out});
        EXPECT_EQ(r.status, 0) << r.err;
        return slurp(out);
      };
      const std::string expected = run_on(pb, pl, path("png.png"));
      EXPECT_TRUE(run_on(vb, vl, path("both.png")) == expected);
      EXPECT_TRUE(run_on(vb, pl, path("below.png.png")) == expected);
      EXPECT_TRUE(run_on(pb, vl, path("layer.png.png")) == expected);
    }
  }
}

// Outputs by their names' extensions (or --format): TIFF and lossless WebP and JPEG XL hold the
// PNG result's pixels exactly (WebP's colours where the alpha is 0 aside, which libwebp drops);
// JPEG, HEIF and AVIF come close, and a higher --quality comes closer in a larger file.
TEST_F(HostFormats, OutputsByExtension) {
  const Picture below = random_picture(48, 40, 4, 11), layer = random_picture(48, 40, 4, 12);
  Picture smooth = random_picture(48, 40, 3, 13);  // what lossy formats are for
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 48; ++x)
      for (int c = 0; c < 3; ++c) smooth.samples[(y * 48 + x) * 3 + std::size_t(c)] = std::uint8_t(x * 3 + y * 2 + 40 * c);
  const std::string pb = write("below.png", below), pl = write("layer.png", layer), ps = write("smooth.png", smooth);
  ASSERT_EQ(run({"merge", "--func", "niti", pl, pb, path("merge.png")}).status, 0);
  const Picture merged = pngfiles::read(path("merge.png"));
  struct Exact {
    std::vector<std::string> args;
    const char *out, *format;
  };
  const Exact exact[] = {{{}, "out.tif", "TIFF"},         {{"--lossless"}, "out.webp", "WEBP"},
                         {{}, "out.TIFF", "TIFF"},        {{"--format", "tiff"}, "out.image", "TIFF"},
                         {{"--lossless"}, "out.jxl", ""}};
  for (const Exact &e : exact) {
    SCOPED_TRACE(e.out);
    std::vector<std::string> args{"merge", "--func", "niti"};
    args.insert(args.end(), e.args.begin(), e.args.end());
    args.insert(args.end(), {pl, pb, path(e.out)});
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (!*e.format) {  // Pillow reads no JPEG XL: the vips command turns it into a PNG
      ASSERT_EQ(std::system(("vips copy " + quote(path(e.out)) + " " + quote(path("jxl.png"))).c_str()), 0);
      expect_same(pngfiles::read(path("jxl.png")), merged);
      continue;
    }
    std::string info;
    Picture got = load(path(e.out), &info);
    EXPECT_EQ(info.substr(0, info.find(' ')), e.format);
    ASSERT_EQ(got.samples.size(), merged.samples.size());
    // libwebp keeps no colour where the alpha is 0.
    if (std::string(e.format) == "WEBP")
      for (std::size_t i = 3; i < got.samples.size(); i += 4)
        if (merged.samples[i] == 0 && got.samples[i] == 0)
          std::copy_n(&merged.samples[i - 3], 3, &got.samples[i - 3]);
    expect_same(got, merged);
  }

  ASSERT_EQ(run({"blend", "--func", "gray", ps, pl, path("blend.png")}).status, 0);
  const Picture blended = pngfiles::read(path("blend.png"));
  const auto error_of = [&](const Picture &p) {
    double sum = 0;
    for (std::size_t i = 0; i < p.samples.size(); ++i) sum += std::abs(int(p.samples[i]) - int(blended.samples[i]));
    return sum / double(p.samples.size());
  };
  struct Lossy {
    const char *out, *format;
  };
  for (const Lossy &l : {Lossy{"out.jpg", "JPEG"}, Lossy{"out.heic", "HEIF"}, Lossy{"out.avif", "AVIF"}}) {
    SCOPED_TRACE(l.out);
    double errors[2];
    std::uintmax_t sizes[2];
    for (int i = 0; i < 2; ++i) {
      const Result r = run({"blend", "--func", "gray", "--quality", i ? "95" : "30", ps, pl, path(l.out)});
      ASSERT_EQ(r.status, 0) << r.err;
      sizes[i] = fs::file_size(path(l.out));
      if (std::string(l.format) == "JPEG") {
        const Picture got = load(path(l.out));
        ASSERT_EQ(got.samples.size(), blended.samples.size());
        errors[i] = error_of(got);
      } else {
        ASSERT_EQ(std::system(("vips copy " + quote(path(l.out)) + " " + quote(path("back.png")) + " 2>/dev/null").c_str()), 0);
        errors[i] = error_of(pngfiles::read(path("back.png")));
      }
    }
    EXPECT_LT(errors[1], errors[0]);
    EXPECT_LT(errors[1], 12.0) << "mean error at quality 95";
    EXPECT_GT(sizes[1], sizes[0]);
  }
}

// Profiles and EXIF: the pixels are composited as stored, whatever the profile or orientation
// says; the profile of the image below is kept in the output (PNG's iCCP, as any format's), its
// EXIF orientation too where the format holds EXIF, and an orientation other than 1 is warned of.
TEST_F(HostFormats, ProfilesAndOrientationAreKeptNotApplied) {
  const Picture below = random_picture(30, 20, 3, 21), layer = random_picture(30, 20, 4, 22);
  const std::string pb = write("below.png", below), pl = write("layer.png", layer);
  python("from PIL import ImageCms\n"
         "open(sys.argv[1], 'wb').write(ImageCms.ImageCmsProfile(ImageCms.createProfile('LAB')).tobytes())\n"
         "open(sys.argv[2], 'wb').write(ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes())\n",
         {path("lab.icc"), path("srgb.icc")});
  std::string srgb_hex;
  for (unsigned char c : slurp(path("srgb.icc"))) {
    static const char digits[] = "0123456789abcdef";
    srgb_hex += digits[c >> 4];
    srgb_hex += digits[c & 15];
  }
  const std::string tagged = save("tagged.tif", below, "icc_profile=open(" + quote(path("srgb.icc")) + ", 'rb').read()");
  python("e = I.Exif(); e[0x0112] = 6\n"
         "I.open(sys.argv[1]).save(sys.argv[2], quality=95, icc_profile=open(sys.argv[3], 'rb').read(), exif=e.tobytes())",
         {pb, path("turned.jpg"), path("srgb.icc")});
  python("I.open(sys.argv[1]).save(sys.argv[2], quality=95)", {pb, path("plain.jpg")});

  // TIFF in, PNG and TIFF out: the pixels of the untagged run, the profile's bytes carried.
  ASSERT_EQ(run({"blend", "--func", "gray", pb, pl, path("plain.png")}).status, 0);
  for (const char *out : {"tagged-out.png", "tagged-out.tif"}) {
    SCOPED_TRACE(out);
    const Result r = run({"blend", "--func", "gray", tagged, pl, path(out)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string info;
    const Picture got = load(path(out), &info);
    expect_same(got, pngfiles::read(path("plain.png")));
    EXPECT_EQ(info.substr(info.rfind(' ') + 1), srgb_hex) << "the profile";
  }
  // An orientation of 6: warned of, not applied (the same pixels as the untagged JPEG's run),
  // kept in a JPEG written.
  for (const char *out : {"turned-out.jpg", "turned-out.png"}) {
    SCOPED_TRACE(out);
    const Result turned = run({"blend", "--func", "gray", path("turned.jpg"), pl, path(out)});
    ASSERT_EQ(turned.status, 0) << turned.err;
    EXPECT_EQ(turned.err, "pallemo-host: warning: " + path("turned.jpg") +
                              ": its EXIF orientation (6) is not applied: pixels are composited as stored (to turn "
                              "it first: vips autorot)\n");
    std::string info;
    const Picture got = load(path(out), &info);
    EXPECT_EQ(got.width, 30u);
    EXPECT_EQ(info.substr(info.rfind(' ') + 1), srgb_hex) << "the profile";
    if (std::string(out).find(".jpg") != std::string::npos) {
      EXPECT_EQ(info.substr(0, 7), "JPEG 6 ");
    }
  }
  ASSERT_EQ(run({"blend", "--func", "gray", path("plain.jpg"), pl, path("plain-jpeg.png")}).status, 0);
  expect_same(pngfiles::read(path("turned-out.png")), pngfiles::read(path("plain-jpeg.png")));
  // A grey result keeps no colour profile of a colour picture, nor a colour one a grey
  // profile: written without one.
  const Picture grey = random_picture(30, 20, 1, 23);
  const std::string grey_tagged = save("grey.tif", grey, "icc_profile=open(" + quote(path("srgb.icc")) + ", 'rb').read()");
  ASSERT_EQ(run({"blend", "--func", "gray", grey_tagged, write("grey-layer.png", random_picture(30, 20, 2, 24)),
                 path("grey-out.png")})
                .status,
            0);
  std::string info;
  load(path("grey-out.png"), &info);
  EXPECT_EQ(info.substr(info.rfind(' ') + 1), "");
}

// A file's content says what it is, never its name; standard input of any format is read as a
// file is; the output may be one of the inputs.
TEST_F(HostFormats, ContentNotNameAndStandardInput) {
  const Picture below = random_picture(25, 30, 3, 31), layer = random_picture(25, 30, 4, 32);
  const std::string pb = write("below.png", below), pl = write("layer.png", layer);
  const std::string jpeg = save("below.jpg", below, "quality=90");
  fs::copy_file(jpeg, path("jpeg-named.png"));
  fs::copy_file(pb, path("png-named.jpg"));
  ASSERT_EQ(run({"blend", "--func", "niti", jpeg, pl, path("from-jpeg.png")}).status, 0);
  ASSERT_EQ(run({"blend", "--func", "niti", pb, pl, path("from-png.png")}).status, 0);
  const std::string from_jpeg = slurp(path("from-jpeg.png")), from_png = slurp(path("from-png.png"));
  EXPECT_NE(from_jpeg, from_png);
  Result r = run({"blend", "--func", "niti", path("jpeg-named.png"), pl, path("out.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(slurp(path("out.png")) == from_jpeg);
  r = run({"blend", "--func", "niti", path("png-named.jpg"), pl, path("out.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(slurp(path("out.png")) == from_png);
  // Standard input, JPEG and TIFF (which libvips reads whole from a pipe), into standard output.
  for (const std::string &in : {jpeg, save("below.tif", below)}) {
    SCOPED_TRACE(in);
    const std::string command = quote(PALLEMO_HOST_PATH) + " blend --func niti - " + quote(pl) + " - <" + quote(in) +
                                " >" + quote(path("piped.png"));
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(slurp(path("piped.png")) == (in == jpeg ? from_jpeg : from_png));
  }
  // The output is the input: read whole before the result takes its name.
  const std::string inplace = path("inplace.jpg");
  fs::copy_file(jpeg, inplace);
  ASSERT_EQ(run({"blend", "--func", "niti", jpeg, pl, path("expected.jpg")}).status, 0);
  r = run({"blend", "--func", "niti", inplace, pl, inplace});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(slurp(inplace) == slurp(path("expected.jpg")));
}

// Hostile and unusable inputs and outputs: one line naming the file, status 1 (2 for a command
// line that cannot be run), the output left as it was, nothing left beside it, and memory in
// proportion to what was read.
TEST_F(HostFormats, DamagedAndUnusableFilesFail) {
  const Picture below = random_picture(64, 300, 3, 41), layer = random_picture(64, 300, 4, 42);
  const std::string pl = write("layer.png", layer);
  save_all({{"below.jpg", &below, ""}, {"below.tif", &below, ""}});
  const std::string jpeg = path("below.jpg"), tiff = path("below.tif");
  const std::string whole = slurp(jpeg), cut = path("cut.jpg");
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() / 2);
  const std::string tiff_bytes = slurp(tiff);
  std::ofstream(path("cut.tif"), std::ios::binary) << tiff_bytes.substr(0, tiff_bytes.size() / 2);
  std::ofstream(path("noise.jpg"), std::ios::binary) << std::string(3000, '\x17');
  std::ofstream(path("drawing.svg")) << "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='300'/>\n";
  // A JPEG whose header claims 65500x65500 and holds a few bytes of data.
  python("import io\n"
         "b = io.BytesIO(); I.new('RGB', (16, 16)).save(b, 'JPEG'); d = bytearray(b.getvalue())\n"
         "i = d.find(b'\\xff\\xc0'); d[i + 5:i + 9] = (65500).to_bytes(2, 'big') * 2\n"
         "open(sys.argv[1], 'wb').write(bytes(d))\n",
         {path("bomb.jpg")});
  python("I.frombytes('CMYK', (64, 300), bytes(range(256)) * 300).save(sys.argv[1])\n"
         "I.frombytes('I;16', (64, 300), bytes(range(256)) * 150).save(sys.argv[2])\n",
         {path("cmyk.jpg"), path("deep.tif")});
  const std::string out = path("out.jpg");
  const CommandCase cases[] = {
      {"truncated JPEG", {"blend", "--func", "gray", cut, pl, out}, 1, cut + ": damaged or truncated JPEG at row "},
      {"truncated TIFF", {"blend", "--func", "gray", path("cut.tif"), pl, out}, 1, path("cut.tif") + ": "},
      {"noise named .jpg", {"blend", "--func", "gray", path("noise.jpg"), pl, out}, 1,
       path("noise.jpg") + ": not a picture pallemo-host reads"},
      {"SVG", {"blend", "--func", "gray", path("drawing.svg"), pl, out}, 1,
       path("drawing.svg") + ": not a picture pallemo-host reads"},
      {"header claims 65500x65500", {"blend", "--func", "gray", path("bomb.jpg"), path("bomb.jpg"), out}, 1,
       path("bomb.jpg") + ": damaged or truncated JPEG"},
      {"CMYK", {"blend", "--func", "gray", path("cmyk.jpg"), pl, out}, 1, path("cmyk.jpg") + ": a CMYK JPEG"},
      {"16-bit TIFF", {"blend", "--func", "gray", path("deep.tif"), pl, out}, 1,
       path("deep.tif") + ": a TIFF of 16-bit samples"},
      {"JPEG with an alpha", {"merge", "--func", "gray", pl, jpeg, out}, 1, out + ": JPEG holds no alpha"},
      {"full device", {"blend", "--func", "gray", "--format", "jpeg", jpeg, pl, "/dev/full"}, 1,
       "/dev/full: cannot be written as JPEG"},
      {"quality for PNG", {"blend", "--func", "gray", "--quality", "80", jpeg, pl, path("out.png")}, 2,
       "--quality is for lossy"},
      {"lossless JPEG", {"blend", "--func", "gray", "--lossless", jpeg, pl, out}, 2,
       "--lossless is for WebP and JPEG XL; JPEG is always lossy"},
      {"lossless HEIF", {"blend", "--func", "gray", "--lossless", jpeg, pl, path("out.heic")}, 2,
       "--lossless is for WebP and JPEG XL; HEIF is always lossy"},
      {"quality out of range", {"blend", "--func", "gray", "--quality", "0", jpeg, pl, out}, 2, "--quality"},
      {"unknown format", {"blend", "--func", "gray", "--format", "bmp", jpeg, pl, out}, 2, "unknown format bmp"},
  };
  for (const CommandCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(out) << "keep";
    const std::string err_file = path("err.txt");
    std::string command = "ulimit -c 0; exec " + quote(PALLEMO_HOST_PATH);
    for (const std::string &a : c.args) command += " " + quote(a);
    command += " 2>" + quote(err_file) + " </dev/null";
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    const std::string err = slurp(err_file);
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << err;
    EXPECT_EQ(err.rfind("pallemo-host: " + c.message, 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_TRUE(slurp(out) == "keep") << "the output changed";
    EXPECT_EQ(temporaries(), 0u);
#ifndef PALLEMO_SANITIZED
    EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "KiB";
#endif
  }
}

// A JPEG run stopped by a signal while it waits for the rest of its input on standard input:
// nothing is left, whatever the signal, SIGKILL included.
TEST_F(HostFormats, SignalsLeaveNothing) {
  const std::string jpeg = save("below.jpg", random_picture(200, 600, 3, 51), "quality=90");
  const std::string pl = write("layer.png", random_picture(200, 600, 4, 52));
  const std::string bytes = slurp(jpeg);
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[0], 0);
      close(fds[0]);
      close(fds[1]);
      execl(PALLEMO_HOST_PATH, PALLEMO_HOST_PATH, "blend", "--func", "gray", "-", pl.c_str(), path("out.webp").c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size() / 2), ssize_t(bytes.size() / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(temporaries(), 0u);
    EXPECT_FALSE(fs::exists(path("out.webp")));
  }
}

// Peak memory follows the width, not the height, JPEG in and out: 4 and 40 megapixels of one
// width within 20% of each other.
TEST_F(HostFormats, PeakMemoryDoesNotGrowWithHeight) {
#ifdef PALLEMO_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes take memory of their own";
#endif
  long peaks[2] = {0, 0};
  const int heights[2] = {1000, 10000};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(heights[i]);
    const std::string canvas = path("canvas.jpg"), layer = path("layer.jpg");
    // Noise, which no decoder or encoder gets through cheaply, by the vips command.
    const std::string noise = path("noise.v"), h = std::to_string(heights[i]);
    const std::string make = "vips gaussnoise " + quote(noise) + " 4000 " + h + " --mean 128 --sigma 50 && vips bandjoin " +
                             quote(noise + " " + noise + " " + noise) + " " + quote(path("rgb.v")) + " && vips cast " +
                             quote(path("rgb.v")) + " " + quote(path("rgb8.v")) + " uchar && vips copy " +
                             quote(path("rgb8.v")) + " " + quote(canvas + "[Q=85]") + " && vips flip " + quote(path("rgb8.v")) +
                             " " + quote(layer + "[Q=85]") + " horizontal";
    ASSERT_EQ(std::system(make.c_str()), 0);
    for (const char *v : {"noise.v", "rgb.v", "rgb8.v"}) fs::remove(path(v));
    const pid_t pid = fork();
    if (pid == 0) {
      execl(PALLEMO_HOST_PATH, PALLEMO_HOST_PATH, "--threads", "4", "blend", "--func", "gray", canvas.c_str(),
            layer.c_str(), path("out.jpg").c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    peaks[i] = usage.ru_maxrss;
    ASSERT_EQ(std::system(("vipsheader -f height " + quote(path("out.jpg")) + " >" + quote(path("height.txt"))).c_str()), 0);
    EXPECT_EQ(slurp(path("height.txt")), std::to_string(heights[i]) + "\n");
  }
  EXPECT_LT(double(peaks[1]), 1.2 * double(peaks[0])) << peaks[0] << " KiB for 4 megapixels";
  EXPECT_LT(peaks[1], 200'000) << "KiB for 40 megapixels, where each input alone holds 120 MB";
}

}  // namespace
