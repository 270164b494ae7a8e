// pallemo-host on pictures of many bands: streamed results against one module call per image,
// pipelines, failures in mid-stream, interrupts, progress, and the memory a large run takes.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <zlib.h>

#include "host_tool.h"
#include "module_loader.h"

namespace {

using namespace hosttool;
namespace fs = std::filesystem;
using pngfiles::Picture;

#ifdef PALLEMO_SANITIZED
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

class HostStream : public HostTool {
 protected:
  // Runs pallemo-host in a child with `input` (if any) written to its standard input and stdout
  // and stderr to files; returns the status as wait gives it and the child's peak memory.
  struct Child {
    pid_t pid = -1;
    int stdin_fd = -1;
  };
  Child start(const std::vector<std::string> &args, bool pipe_stdin, int stderr_fd = -1, int ignored_signal = 0) const {
    int fds[2] = {-1, -1};
    if (pipe_stdin && pipe(fds) != 0) ADD_FAILURE() << "pipe";
    const std::string out = path("stdout.txt"), err = path("stderr.txt");
    const pid_t pid = fork();
    if (pid == 0) {
      if (pipe_stdin) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
      }
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = stderr_fd >= 0 ? stderr_fd : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      if (ignored_signal) signal(ignored_signal, SIG_IGN);  // as a shell's background job has it
      std::vector<char *> argv{const_cast<char *>(PALLEMO_HOST_PATH)};
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(PALLEMO_HOST_PATH, argv.data());
      _exit(127);
    }
    if (pipe_stdin) close(fds[0]);
    return {pid, pipe_stdin ? fds[1] : -1};
  }

  // Waits for the child: its wait status and peak resident size in KiB.
  static std::pair<int, long> finish(Child &c) {
    if (c.stdin_fd >= 0) close(c.stdin_fd);
    int status = 0;
    struct rusage usage {};
    wait4(c.pid, &status, 0, &usage);
    return {status, usage.ru_maxrss};
  }

  // Whether bytes of the result reach the temporary file of `pid` within a minute.
  bool result_begun(pid_t pid) const {
    for (int i = 0; i < 6000; ++i) {
      for (const std::string &file : staged(pid)) {
        std::error_code error;
        if (fs::file_size(file, error) > 0 && !error) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The files `pid` stages results in in the test's folder, as it has them open (/proc/PID/fd/N,
  // which reads the file): one without a name ("#12345 (deleted)" in the folder) or a
  // temporary name of its own.
  std::vector<std::string> staged(pid_t pid) const {
    std::vector<std::string> open;
    std::error_code error;
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      const std::string target = fs::read_symlink(e.path(), error).string();
      if (!error && target.rfind(dir_.string() + "/", 0) == 0 &&
          (target.find(".pallemo-") != std::string::npos || target.find(" (deleted)") != std::string::npos))
        open.push_back(e.path().string());
    }
    return open;
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_))
      if (e.path().filename().string().find(".pallemo-") != std::string::npos) names.push_back(e.path().string());
    return names;
  }
};

struct Kind {
  const char *what;
  int channels;
  pngfiles::Encoding encoding;
  int read_channels;  // as pallemo-host reads it: a palette holds colours
};

const Kind kKinds[] = {
    {"grey", 1, {}, 1},
    {"grey-alpha", 2, {}, 2},
    {"RGB", 3, {}, 3},
    {"RGBA", 4, {}, 4},
    {"palette with tRNS", 4, {8, true, false}, 4},
    {"grey palette with tRNS", 2, {8, true, false}, 4},
    {"RGBA 16-bit", 4, {16, false, false}, 4},
    {"grey 16-bit", 1, {16, false, false}, 1},
    {"RGB interlaced", 3, {8, false, true}, 3},
    {"grey-alpha interlaced", 2, {8, false, true}, 2},
};

// A picture of few distinct values where a palette needs them (at most 256 colours).
Picture picture_for(const Kind &k, std::uint32_t w, std::uint32_t h, unsigned seed) {
  Picture p = random_picture(w, h, k.channels, seed);
  if (k.encoding.palette)
    for (std::size_t i = 0; i < p.samples.size(); ++i)
      p.samples[i] = std::uint8_t(p.samples[i] & (k.channels == 4 ? 0xC0 : 0xF0));
  return p;
}

// The picture as pallemo-host reads it: grey palettes read as colour.
Picture as_read(const Kind &k, const Picture &p) {
  if (k.read_channels == p.channels) return p;
  Picture c{p.width, p.height, 4, {}};
  for (std::size_t i = 0; i < p.samples.size(); i += 2)
    c.samples.insert(c.samples.end(), {p.samples[i], p.samples[i], p.samples[i], p.samples[i + 1]});
  return c;
}

// The image in the module's layout, packed: `samples` per pixel, and its alpha plane.
void to_module(const Picture &p, int samples, std::vector<std::uint8_t> &pixels, std::vector<std::uint8_t> &alpha) {
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) {
      std::uint8_t s[3];
      module_pixel(p, x, y, samples, s);
      pixels.insert(pixels.end(), s, s + samples);
      alpha.push_back(alpha_of(p, x, y));
    }
}

// What the module gives in one call for the whole image.
Picture one_call(const pallemo_hostkit::Exports &m, bool blend, int func, const Picture &first, const Picture &second) {
  const int samples = colour(first) || colour(second) ? 3 : 1;
  const std::uint32_t count = first.width * first.height;
  std::vector<std::uint8_t> a, a_alpha, b, b_alpha;
  to_module(first, samples, a, a_alpha);
  to_module(second, samples, b, b_alpha);
  Picture out{first.width, first.height, 0, {}};
  if (blend) {
    m.blend(a.data(), b.data(), b_alpha.data(), std::uint32_t(samples), 1, samples, count, func);
    out.channels = samples + (has_alpha(first) ? 1 : 0);
    for (std::uint32_t i = 0; i < count; ++i) {
      append_png_pixel(out.samples, &a[std::size_t(i) * std::size_t(samples)], samples);
      if (has_alpha(first)) out.samples.push_back(a_alpha[i]);
    }
  } else {
    std::vector<std::uint8_t> o(std::size_t(count) * std::size_t(samples + 1));
    m.merge(o.data(), a.data(), b.data(), a_alpha.data(), b_alpha.data(), std::uint32_t(samples), 1, 1,
            samples, count, func);
    out.channels = samples + 1;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t *s = &o[std::size_t(i) * std::size_t(samples + 1)];
      append_png_pixel(out.samples, s, samples);
      out.samples.push_back(s[samples]);
    }
  }
  return out;
}

// Every input kind as either input of both commands, on pictures of several bands: the file
// pallemo-host streams equals the module's answer for the whole image in one call.
TEST_F(HostStream, StreamedEqualsOneCallPerImage) {
  pallemo_hostkit::Module module;
  std::string error;
  ASSERT_TRUE(module.load(PALLEMO_MODULE_PATH, error)) << error;
  const Kind partner = kKinds[3];  // RGBA
  const Kind grey_partner = kKinds[1];
  unsigned seed = 300;
  for (const Kind &k : kKinds) {
    for (const Kind *other : {&partner, &grey_partner}) {
      // Narrow and tall: several bands, and rows of several hundred bytes.
      const Picture a = picture_for(k, 41, 1900, seed++), b = picture_for(*other, 41, 1900, seed++);
      const std::string pa = write("a.png", a, k.encoding), pb = write("b.png", b, other->encoding);
      const Picture ra = as_read(k, a), rb = as_read(*other, b);
      for (int func = 0; func < 2; ++func) {
        SCOPED_TRACE(testing::Message() << k.what << " with " << other->what << ", " << kFuncs[func]);
        for (bool blend : {true, false}) {
          for (bool swapped : {false, true}) {
            const std::string &first = swapped ? pb : pa, &second = swapped ? pa : pb;
            const Result r = run({blend ? "blend" : "merge", "--func", kFuncs[func], first, second, path("out.png")});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            expect_same(pngfiles::read(path("out.png")),
                        one_call(module.exports(), blend, func, swapped ? rb : ra, swapped ? ra : rb));
          }
        }
      }
    }
  }
}

// The files are standard PNG to other decoders too: libvips and ImageMagick read back the pixels
// libpng reads, for each kind pallemo-host writes, across several bands.
TEST_F(HostStream, OtherDecodersReadTheSamePixels) {
  if (std::system("command -v vips >/dev/null && command -v convert >/dev/null") != 0)
    GTEST_SKIP() << "vips or ImageMagick's convert is not installed (scripts/setup installs both)";
  struct Case {
    const char *what;
    const char *command;
    int first, second;  // the inputs' channels
  };
  const Case cases[] = {
      {"grey", "blend", 1, 1},
      {"grey-alpha", "merge", 2, 1},
      {"RGB", "blend", 3, 4},
      {"RGBA", "merge", 4, 2},
  };
  unsigned seed = 700;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Picture a = random_picture(300, 500, c.first, seed++), b = random_picture(300, 500, c.second, seed++);
    const std::string out = path("out.png");
    const Result r = run({c.command, "--func", "gray", write("a.png", a), write("b.png", b), out});
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture png = pngfiles::read(out);
    ASSERT_EQ(png.channels, c.first);  // each case's first input has the output's kind
    expect_same(png, std::string(c.command) == "blend" ? expected_blend(1, a, b) : expected_merge(1, a, b));

    // vips writes the PNG's own channels; ImageMagick is asked for RGBA throughout.
    const std::string by_vips = path("vips.raw"), by_magick = path("magick.raw");
    ASSERT_EQ(std::system(("vips rawsave " + quote(out) + " " + quote(by_vips)).c_str()), 0);
    ASSERT_EQ(std::system(("convert " + quote(out) + " -depth 8 rgba:" + quote(by_magick)).c_str()), 0);
    EXPECT_TRUE(slurp(by_vips) == std::string(png.samples.begin(), png.samples.end())) << "vips";
    std::string rgba;
    for (std::size_t i = 0; i < png.samples.size(); i += std::size_t(png.channels)) {
      const std::uint8_t *s = &png.samples[i];
      const bool grey = png.channels < 3;
      rgba += char(s[0]);
      rgba += char(grey ? s[0] : s[1]);
      rgba += char(grey ? s[0] : s[2]);
      rgba += char(has_alpha(png) ? s[png.channels - 1] : 255);
    }
    EXPECT_TRUE(slurp(by_magick) == rgba) << "ImageMagick";
  }
}

// Standard input in, standard output out, in a shell pipeline.
TEST_F(HostStream, StandardInputAndOutputInAPipeline) {
  const Picture canvas = random_picture(23, 700, 3, 1), layer = random_picture(23, 700, 4, 2);
  const std::string pc = write("canvas.png", canvas), pl = write("layer.png", layer);
  const std::string host = quote(PALLEMO_HOST_PATH), out = path("out.png");
  std::string command = "cat " + quote(pc) + " | " + host + " blend --func gray - " + quote(pl) + " - | cat > " + quote(out);
  ASSERT_EQ(std::system(command.c_str()), 0);
  expect_same(pngfiles::read(out), expected_blend(1, canvas, layer));

  command = host + " merge --func niti " + quote(pl) + " - - <" + quote(pc) + " >" + quote(out);
  ASSERT_EQ(std::system(command.c_str()), 0);
  expect_same(pngfiles::read(out), expected_merge(0, layer, canvas));

  const Result r = run({"blend", "--func", "gray", "-", "-", out});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("standard input"), std::string::npos) << r.err;
}

// A minimal PNG whose header claims `width` x `height` RGBA, with a few bytes of pixel data.
std::string claimed_size_png(std::uint32_t width, std::uint32_t height) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  auto be = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto chunk = [&](const char *type, const std::string &data) {
    const std::string body = std::string(type, 4) + data;
    b += be(std::uint32_t(data.size())) + body +
         be(std::uint32_t(crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()))));
  };
  chunk("IHDR", be(width) + be(height) + std::string("\x08\x06\x00\x00\x00", 5));
  // A zlib stream that stops after a few bytes of the first row.
  const std::string row(64, '\0');
  std::vector<Bytef> z(128);
  uLongf n = uLongf(z.size());
  compress(z.data(), &n, reinterpret_cast<const Bytef *>(row.data()), uLong(row.size()));
  chunk("IDAT", std::string(reinterpret_cast<const char *>(z.data()), n - 4));
  chunk("IEND", "");
  return b;
}

// Failures in mid-run: one line naming the file (and the row where there is one), status 1,
// the output left as it was and no temporary file left behind.
TEST_F(HostStream, FailuresNameTheFileAndLeaveNothing) {
  const Picture canvas = random_picture(64, 900, 3, 5), layer = random_picture(64, 900, 4, 6);
  const std::string pc = write("canvas.png", canvas), pl = write("layer.png", layer);
  const std::string whole = slurp(pl), cut = path("cut.png");
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() * 3 / 5);
  const std::string huge = path("huge.png");
  std::ofstream(huge, std::ios::binary) << claimed_size_png(16384, 16384);
  ASSERT_LT(fs::file_size(huge), 200u);
  // An output folder nobody can write to: for root, whom modes do not stop, one in /proc.
  const std::string locked = path("locked");
  fs::create_directories(locked);
  chmod(locked.c_str(), 0555);
  const std::string unwritable = geteuid() == 0 ? "/proc/pallemo-out.png" : locked + "/out.png";
  const std::string out = path("out.png");

  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> named;  // all in the one line
  };
  const Case cases[] = {
      {"truncated in its pixel data", {"blend", "--func", "gray", pc, cut, out}, {cut, "row "}},
      {"unwritable folder", {"blend", "--func", "gray", pc, pl, unwritable}, {unwritable}},
      {"header claims 16384x16384", {"merge", "--func", "gray", huge, huge, out}, {huge, "row 1 "}},
      {"more threads than rows, truncated", {"--threads", "64", "merge", "--func", "niti", cut, pc, out}, {cut, "row "}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(out) << "keep";
    Child child = start(c.args, false);
    const auto [status, peak_kib] = finish(child);
    const std::string err = slurp(path("stderr.txt"));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    for (const std::string &n : c.named) EXPECT_NE(err.find(n), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_EQ(slurp(out), "keep");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // Memory in proportion to what was read, not to the size a header claims.
    if (kMemoryMeasured) {
      EXPECT_LT(peak_kib, 64 * 1024) << "KiB";
    }
  }

  // Standard output that cannot take the image.
  const std::string command = quote(PALLEMO_HOST_PATH) + " blend --func gray " + quote(pc) + " " + quote(pl) +
                              " - >/dev/full 2>" + quote(path("full.txt"));
  const int rc = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << rc;
  const std::string err = slurp(path("full.txt"));
  EXPECT_NE(err.find("standard output"), std::string::npos) << err;
}

// Memory or threads the system will not give: a one-line failure naming the file, or, for
// threads, a run on fewer of them; never an abort.
TEST_F(HostStream, RefusedMemoryAndThreads) {
  if (!kMemoryMeasured) GTEST_SKIP() << "sanitizer runtimes need more address space than the limit allows";
  // An interlaced image is read whole: 30000x30000 RGBA does not fit in 1 GB of address space.
  Picture tiny = random_picture(2, 2, 4, 1);
  const std::string interlaced = path("interlaced.png");
  {
    std::string b = slurp(write("small.png", tiny, {8, false, true}));
    const auto put = [&](std::size_t at, std::uint32_t v) {
      for (int k = 0; k < 4; ++k) b[at + std::size_t(k)] = char(v >> (24 - 8 * k));
    };
    put(16, 30000);  // IHDR's width and height, then its CRC
    put(20, 30000);
    put(29, std::uint32_t(crc32(0, reinterpret_cast<const Bytef *>(b.data() + 12), 17)));
    std::ofstream(interlaced, std::ios::binary) << b;
  }
  const std::string layer = write("layer.png", random_picture(30, 900, 4, 2));
  const std::string canvas = write("canvas.png", random_picture(30, 900, 3, 3));
  const std::string host = quote(PALLEMO_HOST_PATH), out = path("out.png");
  const auto limited = [&](const std::string &args) {
    const std::string command = "ulimit -v 1000000; exec " + host + " " + args + " 2>" + quote(path("err.txt"));
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  EXPECT_EQ(limited("merge --func gray " + quote(interlaced) + " " + quote(interlaced) + " " + quote(out)), 1);
  std::string err = slurp(path("err.txt"));
  EXPECT_NE(err.find(interlaced + ": out of memory"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(out));

  // Limits around what a wide run needs: each run succeeds or fails in one line that says memory
  // ran out, and leaves nothing behind; none aborts.
  const std::string wide_canvas = path("wide-canvas.png"), wide_layer = path("wide-layer.png");
  pngfiles::write_rows(wide_canvas, 10000, 300, 3, [](std::uint32_t y, std::uint8_t *row) {
    for (std::uint32_t x = 0; x < 30000; ++x) row[x] = std::uint8_t(x * 7 + y);
  });
  pngfiles::write_rows(wide_layer, 10000, 300, 4, [](std::uint32_t y, std::uint8_t *row) {
    for (std::uint32_t x = 0; x < 40000; ++x) row[x] = std::uint8_t(x * 3 + y * 5);
  });
  int succeeded = 0, refused = 0;
  for (int limit_mb = 16; limit_mb <= 400; limit_mb += 16) {
    SCOPED_TRACE(testing::Message() << limit_mb << " MB");
    const std::string command = "ulimit -v " + std::to_string(limit_mb * 1024) + "; exec " + host +
                                " blend --func gray " + quote(wide_canvas) + " " + quote(wide_layer) + " " + quote(out) +
                                " 2>" + quote(path("err.txt"));
    const int rc = std::system(command.c_str());
    err = slurp(path("err.txt"));
    ASSERT_TRUE(WIFEXITED(rc)) << rc << ": " << err;
    EXPECT_TRUE(WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 1) << err;
    if (WEXITSTATUS(rc) == 1) {
      ++refused;
      EXPECT_NE(err.find("out of memory"), std::string::npos) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    } else {
      ++succeeded;
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    fs::remove(out);
  }
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(refused, 0);

  // Every thread's stack is address space too: some may not start, and the run goes on.
  EXPECT_EQ(limited("--threads 999999 blend --func gray " + quote(canvas) + " " + quote(layer) + " " + quote(out)), 0)
      << slurp(path("err.txt"));
  expect_same(pngfiles::read(out), expected_blend(1, pngfiles::read(canvas), pngfiles::read(layer)));
}

TEST_F(HostStream, ReplacedOutputKeepsItsMode) {
  const std::string pc = write("canvas.png", random_picture(8, 8, 3, 1)), pl = write("layer.png", random_picture(8, 8, 4, 2));
  const std::string out = path("out.png");
  std::ofstream(out) << "old";
  chmod(out.c_str(), 0640);
  ASSERT_EQ(run({"blend", "--func", "niti", pc, pl, out}).status, 0);
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(slurp(out), "old");
}

// A run stopped by any signal that ends it while its temporary file is open, SIGKILL among them:
// nothing of it is left, and the program ends as the signal ends it. Standard input held half-written keeps it mid-run.
// A signal ignored by the parent stays ignored, and the run goes on to its end.
TEST_F(HostStream, SignalsRemoveTheTemporaryFile) {
  const Picture canvas = random_picture(200, 400, 3, 3);
  const std::string pc = write("canvas.png", canvas), pl = write("layer.png", random_picture(200, 400, 4, 4));
  const std::string bytes = slurp(pc);
  const auto start_half_fed = [&](int ignored) {
    Child child = start({"blend", "--func", "gray", "-", pl, path("out.png")}, true, -1, ignored);
    EXPECT_EQ(::write(child.stdin_fd, bytes.data(), bytes.size() / 2), ssize_t(bytes.size() / 2));
    for (int i = 0; i < 500 && staged(child.pid).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(staged(child.pid).size(), 1u) << "no temporary file while the run waits for input";
    return child;
  };
  // SIGKILL too, which no handler sees: the staged file has no name for it to leave behind.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    Child child = start_half_fed(0);
    kill(child.pid, sig);
    const int status = finish(child).first;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(path("out.png")));
  }
  Child child = start_half_fed(SIGINT);
  kill(child.pid, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::write(child.stdin_fd, bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2),
            ssize_t(bytes.size() - bytes.size() / 2));
  const int status = finish(child).first;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  expect_same(pngfiles::read(path("out.png")), expected_blend(1, canvas, pngfiles::read(pl)));
}

// On a terminal, a run of over a second shows its progress on standard error; with --quiet,
// or when standard error is a file, it shows nothing.
TEST_F(HostStream, ProgressOnATerminalOnly) {
  const Picture canvas = random_picture(300, 600, 3, 7);
  const std::string pc = write("canvas.png", canvas), pl = write("layer.png", random_picture(300, 600, 4, 8));
  const std::string bytes = slurp(pc);
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "--quiet" : "no option");
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> args{"blend", "--func", "gray", "-", pl, path("out.png")};
    if (quiet) args.insert(args.begin(), "--quiet");
    Child child = start(args, true, slave);
    close(slave);
    // Half the canvas, then the rest once a second of the run has gone by, so that the last band
    // is written over a second into the run. The run's clock starts before the first byte of
    // the result is written: once bytes reach the temporary file, a second slept is a second
    // of the run, however long the program took to start.
    ASSERT_EQ(::write(child.stdin_fd, bytes.data(), bytes.size() / 2), ssize_t(bytes.size() / 2));
    ASSERT_TRUE(result_begun(child.pid)) << "no bytes of the result while the run waits for the rest of its input";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(::write(child.stdin_fd, bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2),
              ssize_t(bytes.size() - bytes.size() / 2));
    const int status = finish(child).first;
    std::string shown;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) shown.append(buf, std::size_t(n));
    close(master);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    if (quiet) {
      EXPECT_EQ(shown, "");
    } else {
      EXPECT_NE(shown.find(path("out.png") + " 100% (row 600 of 600)"), std::string::npos) << shown;
      EXPECT_EQ(shown.find(".pallemo-"), std::string::npos) << "the temporary file named: " << shown;
    }
    expect_same(pngfiles::read(path("out.png")), expected_blend(1, canvas, pngfiles::read(pl)));
  }
  const Result r = run({"blend", "--func", "gray", pc, pl, path("out.png")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// A cheap, deterministic, photo-like row: smooth ramps with a little texture.
void smooth_row(std::uint32_t y, std::uint32_t width, int channels, std::uint8_t *row) {
  for (std::uint32_t x = 0; x < width; ++x)
    for (int c = 0; c < channels; ++c)
      row[std::size_t(x) * std::size_t(channels) + std::size_t(c)] =
          std::uint8_t((x / 7 + y / 5 + 60 * std::uint32_t(c)) + ((x * 31 + y * 17) >> 3 & 7));
}

// Peak memory follows the width, not the height: 10 and 100 megapixels of one width, the
// second under 100 MB and both within 20% of each other, the large result checked throughout.
TEST_F(HostStream, PeakMemoryDoesNotGrowWithHeight) {
  if (!kMemoryMeasured) GTEST_SKIP() << "sanitizer runtimes take memory of their own";
  const std::uint32_t width = 10000;
  long peaks[2] = {0, 0};
  const std::uint32_t heights[2] = {1000, 10000};
  for (int i = 0; i < 2; ++i) {
    const std::uint32_t height = heights[i];
    SCOPED_TRACE(testing::Message() << width << "x" << height);
    const std::string canvas = path("canvas.png"), layer = path("layer.png"), out = path("out.png");
    pngfiles::write_rows(canvas, width, height, 3, [&](std::uint32_t y, std::uint8_t *row) { smooth_row(y, width, 3, row); });
    pngfiles::write_rows(layer, width, height, 4, [&](std::uint32_t y, std::uint8_t *row) { smooth_row(y + 99, width, 4, row); });
    Child child = start({"--compression", "1", "blend", "--func", "gray", canvas, layer, out}, false);
    const auto [status, peak_kib] = finish(child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(path("stderr.txt"));
    peaks[i] = peak_kib;
    fs::remove(canvas);
    fs::remove(layer);
    if (i == 1) {
      // Every row as the formulas give it.
      std::vector<std::uint8_t> c(std::size_t(width) * 3), l(std::size_t(width) * 4);
      std::uint32_t w = 0, h = 0;
      int channels = 0;
      std::uint32_t wrong = 0;
      pngfiles::read_rows(out, w, h, channels, [&](std::uint32_t y, const std::uint8_t *row) {
        smooth_row(y, width, 3, c.data());
        smooth_row(y + 99, width, 4, l.data());
        for (std::uint32_t x = 0; x < width; ++x) {
          const std::uint8_t *p = &c[std::size_t(x) * 3], *q = &l[std::size_t(x) * 4];
          std::uint8_t d[3] = {p[2], p[1], p[0]}, s[3] = {q[2], q[1], q[0]};
          ref::blend(d, s, &q[3], 3, 0, 3, 1, 1);
          if (row[x * 3] != d[2] || row[x * 3 + 1] != d[1] || row[x * 3 + 2] != d[0]) ++wrong;
        }
      });
      EXPECT_EQ(w, width);
      EXPECT_EQ(h, height);
      EXPECT_EQ(channels, 3);
      EXPECT_EQ(wrong, 0u);
    }
    fs::remove(out);
  }
  EXPECT_LT(peaks[1], 100'000'000 / 1024) << "KiB for 100 megapixels";
  EXPECT_LT(double(peaks[1]), 1.2 * double(peaks[0])) << peaks[0] << " KiB for 10 megapixels";
  EXPECT_LT(double(peaks[0]), 1.2 * double(peaks[1])) << peaks[1] << " KiB for 100 megapixels";
}

}  // namespace
