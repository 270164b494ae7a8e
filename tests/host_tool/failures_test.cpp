// pallemo-host when things go wrong below it: a module that crashes or ends the program while it
// composites, and an output file with a second name on a filesystem that reserves no room
// (ext2), with room for one copy of the result but not two. None may leave a temporary file or a
// file that is neither the old one nor the new one.
#include <csignal>
#include <filesystem>
#include <string>

#include "host_tool.h"

namespace {

using namespace hosttool;
namespace fs = std::filesystem;

class HostFailures : public HostTool {
 protected:
  // Runs a shell command; its raw wait status and standard error.
  int shell(const std::string &command, std::string *err = nullptr) const {
    const int rc = std::system(("bash -c " + quote(command) + " 2>" + quote(path("stderr.txt")) + " </dev/null").c_str());
    if (err) *err = slurp(path("stderr.txt"));
    fs::remove(path("stderr.txt"));
    return rc;
  }
  std::size_t temporaries(const fs::path &folder) const {
    std::size_t n = 0;
    for (const auto &e : fs::directory_iterator(folder)) n += e.path().filename().string().rfind(".pallemo-", 0) == 0;
    return n;
  }
};

// The module dies in blend, by a fault, by abort() and by overflowing its stack, on one thread
// and on several: the program says which output was not written, nothing of it is left beside
// the output, and the program ends by the same signal (a sanitizer's own handler reports it
// instead). The handler runs on a stack of each thread's own, or the overflow would leave it
// none to run on.
TEST_F(HostFailures, CrashInTheModuleLeavesNoTemporaryFile) {
  const std::string canvas = write("canvas.png", random_picture(40, 30, 3, 1));
  const std::string layer = write("layer.png", random_picture(40, 30, 4, 2));
  const struct {
    const char *module;
    int signal;
  } crashes[] = {{PALLEMO_SEGV_MODULE_PATH, SIGSEGV}, {PALLEMO_ABORT_MODULE_PATH, SIGABRT},
                 {PALLEMO_STACK_MODULE_PATH, SIGSEGV}};
  for (const auto &c : crashes) {
    for (const char *threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(c.module) + " on " + threads + " threads");
      // The core, if any, is not the test's to keep.
      std::string err;
      const int rc = shell("ulimit -c 0; exec " + quote(PALLEMO_HOST_PATH) + " --threads " + threads + " --module " +
                               quote(c.module) + " blend --func gray " + quote(canvas) + " " + quote(layer) + " " +
                               quote(path("out.png")),
                           &err);
      EXPECT_EQ(temporaries(dir_), 0u) << "a .pallemo- file left beside the output";
      EXPECT_FALSE(fs::exists(path("out.png")));
      EXPECT_NE(err.find("pallemo-host: " + path("out.png") + ": not written: the program crashed (SIG"),
                std::string::npos)
          << err;
      // bash reports a child killed by a signal as 128 + the signal.
      ASSERT_TRUE(WIFEXITED(rc));
      EXPECT_NE(WEXITSTATUS(rc), 0);
#ifndef PALLEMO_SANITIZED
      EXPECT_EQ(WEXITSTATUS(rc), 128 + c.signal);
#endif
    }
  }
}

// The module ends the process from inside blend with exit(0) or _exit(0), to a file and to
// standard output: a run that did not put its output in place never ends with success, says
// so, and leaves nothing beside the output.
TEST_F(HostFailures, ExitInTheModuleIsAFailure) {
  const std::string canvas = write("canvas.png", random_picture(40, 30, 3, 1));
  const std::string layer = write("layer.png", random_picture(40, 30, 4, 2));
  for (const char *module : {PALLEMO_EXIT_MODULE_PATH, PALLEMO_UNDERSCORE_EXIT_MODULE_PATH}) {
    for (const std::string &out : {path("out.png"), std::string("-")}) {
      SCOPED_TRACE(std::string(module) + " writing " + out);
      const Result r = run({"--module", module, "blend", "--func", "gray", canvas, layer, out});
      EXPECT_EQ(r.status, 1);
      const std::string shown = out == "-" ? "standard output" : out;
      EXPECT_NE(r.err.find("pallemo-host: " + shown +
                           ": not written: the program was ended, with exit status 0, before it was complete"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(temporaries(dir_), 0u) << "a .pallemo- file left beside the output";
      EXPECT_FALSE(fs::exists(path("out.png")));
    }
  }
}

// ext2 takes no reservation (fallocate fails with EOPNOTSUPP). With room for the result and half
// as much again, the file is written whole, as cp writes it; never left part old, part new.
TEST_F(HostFailures, LinkedFileOnAFilesystemThatReservesNothingIsWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount an ext2 image";
  const Picture canvas = random_picture(700, 500, 3, 3), layer = random_picture(700, 500, 4, 4);
  const std::string canvas_file = write("canvas.png", canvas), layer_file = write("layer.png", layer);
  const std::string blend = quote(PALLEMO_HOST_PATH) + " blend --func gray " + quote(canvas_file) + " " +
                            quote(layer_file) + " ";
  ASSERT_EQ(shell(blend + quote(path("result.png"))), 0);
  const std::size_t result = fs::file_size(path("result.png"));
  ASSERT_GT(result, 512u * 1024);
  const std::string image = path("ext2.img"), mnt = path("ext2"), out = mnt + "/out.png";
  fs::create_directories(mnt);
  // A small old file, then all but one and a half copies of the filesystem's free room taken by a
  // filler: the staged copy and the file grown to its size would take two.
  const std::size_t room = result / 2 * 3;
  const std::string script =
      "set -e; head -c " + std::to_string(room * 3 + (4 << 20)) + " /dev/zero > " + quote(image) +
      "; mkfs.ext2 -q -F " + quote(image) + " >/dev/null 2>&1 || exit 77; mount -o loop " + quote(image) + " " +
      quote(mnt) + " 2>/dev/null || exit 77; trap 'umount " + quote(mnt) + "' EXIT; head -c 4096 /dev/urandom > " +
      quote(out) + "; ln " + quote(out) + " " + quote(mnt + "/other.png") +
      "; sync; free=$(( $(stat -f -c '%f*%S' " + quote(mnt) + ") )); head -c $(( free - " + std::to_string(room) +
      " )) /dev/zero > " + quote(mnt + "/filler") + "; set +e; " + blend + quote(out) + "; s=$?; cp " + quote(out) +
      " " + quote(path("kept.png")) + "; ls -a " + quote(mnt) + " > " + quote(path("listing.txt")) + "; exit $s";
  std::string err;
  const int rc = shell("unshare -m --propagation private bash -c " + quote(script), &err);
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) GTEST_SKIP() << "cannot make and mount an ext2 image on a loop device here";
  EXPECT_EQ(rc, 0) << err;
  const std::string kept = slurp(path("kept.png"));
  EXPECT_TRUE(kept == slurp(path("result.png")))
      << "the file holds neither the old bytes nor the new: " << kept.size() << " bytes of " << result;
  EXPECT_EQ(slurp(path("listing.txt")).find(".pallemo-"), std::string::npos) << "a temporary file left behind";
}

}  // namespace
