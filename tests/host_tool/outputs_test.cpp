// Where pallemo-host's result goes when the output path is not a plain new file: FIFOs, devices,
// /dev/stdout, files of other owners, hard and symbolic links, read-only files and folders,
// sticky folders, folders themselves, and names as long as a folder allows. It must write where
// cp writes, keep what cp keeps, refuse what cp refuses, and say so before reading any pixel.
//
// Cases that need root (device nodes, files of other owners), a mount namespace, strace or a
// filesystem that takes extended attributes are skipped, saying why, where they cannot run, and
// each such condition has a ctest entry of its own. The cases of an ordinary user run as the
// runner, or, when the tests run as root, as a user id that no account has (through setpriv), on
// copies of the program and the module that every user can run.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "host_tool.h"

namespace {

using namespace hosttool;
namespace fs = std::filesystem;
using pngfiles::Picture;

// A user id without an account (nor files of its own), for the ordinary-user cases.
uid_t spare_uid() {
  for (uid_t id = 54321; id < 54400; ++id)
    if (!getpwuid(id)) return id;
  return 0;
}

class HostOutputs : public HostTool {
 protected:
  void SetUp() override {
    HostTool::SetUp();
    canvas_ = random_picture(16, 9, 3, 11);
    layer_ = random_picture(16, 9, 4, 12);
    canvas_file_ = write("canvas.png", canvas_);
    layer_file_ = write("layer.png", layer_);
  }

  // The blend command line into `out`, for a shell (`out` as the shell is to read it).
  std::string blend_to(const std::string &out) const {
    return quote(host_) + " blend --func gray " + quote(canvas_file_) + " " + quote(layer_file_) + " " + out;
  }
  std::string blend_into(const std::string &out) const { return blend_to(quote(out)); }

  // Runs a shell command, as `uid` when given; its exit status and standard error.
  Result shell(const std::string &command, uid_t uid = 0) const {
    const std::string as = uid ? "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                                     " --clear-groups -- "
                               : "";
    const std::string full = as + "bash -c " + quote(command) + " 2>" + quote(path("stderr.txt")) + " </dev/null";
    const int rc = std::system(full.c_str());
    Result r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.err = slurp(path("stderr.txt"));
    fs::remove(path("stderr.txt"));
    return r;
  }

  // The PNG bytes a blend writes, as pixels.
  void expect_result(const std::string &png_bytes) const {
    const std::string copy = path("copy.png");
    std::ofstream(copy, std::ios::binary) << png_bytes;
    expect_same(pngfiles::read(copy), expected_blend(1, canvas_, layer_));
  }

  // For the ordinary-user cases: the user id to run as, 0 for the runner itself when that is not
  // root. As root, a throw-away user id, which runs copies of the program and the module in the
  // test's folder (the build itself may be closed to other users), with inputs it may read.
  uid_t ordinary_user() {
    if (geteuid() != 0) return 0;
    const uid_t uid = spare_uid();
    if (uid == 0) {
      ADD_FAILURE() << "no free user id between 54321 and 54399";
      return 0;
    }
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    fs::copy_file(PALLEMO_HOST_PATH, bin / fs::path(PALLEMO_HOST_PATH).filename());
    fs::copy_file(PALLEMO_MODULE_PATH, bin / fs::path(PALLEMO_MODULE_PATH).filename());
    host_ = (bin / fs::path(PALLEMO_HOST_PATH).filename()).string();
    chmod(dir_.c_str(), 0755);
    chmod(bin.c_str(), 0755);
    for (const std::string &f : {canvas_file_, layer_file_}) chmod(f.c_str(), 0644);
    const Result r = shell(quote(host_) + " list", uid);
    EXPECT_EQ(r.status, 0) << "user " << uid << " cannot run the copy of pallemo-host: " << r.err;
    return uid;
  }

  // Extended attribute `name` with `value` on the file replaced is there after the run, as cp
  // (writing into the file) keeps it; skipped where the filesystem takes no such attribute.
  void expect_attribute_kept(const char *name, const std::string &value) {
    const std::string out = path("out.png");
    std::ofstream(out) << "old";
    if (setxattr(out.c_str(), name, value.data(), value.size(), 0) != 0) {
      const int error = errno;
      if (error == ENOTSUP || error == EOPNOTSUPP)
        GTEST_SKIP() << "the filesystem of " << dir_.string() << " takes no " << name << " (" << std::strerror(error)
                     << ")";
      FAIL() << "setxattr " << name << ": " << std::strerror(error);
    }
    const Result r = shell(blend_into(out));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_result(slurp(out));
    std::string got(256, '\0');
    const ssize_t n = getxattr(out.c_str(), name, &got[0], got.size());
    ASSERT_GE(n, 0) << "the attribute was lost: " << std::strerror(errno);
    EXPECT_EQ(got.substr(0, std::size_t(n)), value);
  }

  Picture canvas_, layer_;
  std::string canvas_file_, layer_file_;
  std::string host_ = PALLEMO_HOST_PATH;  // the program the shell commands run
};

#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root (for device nodes, files of other owners and a throw-away user)"

// A FIFO is written into, as cp writes into it: its reader gets the whole PNG, and the FIFO stays.
TEST_F(HostOutputs, FifoIsWrittenInto) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string received;
  std::thread reader([&] { received = slurp(fifo); });
  const Result r = shell(blend_into(fifo));
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  expect_result(received);
}

// A character device (a copy of /dev/null) is written into and stays a device.
TEST_F(HostOutputs, DeviceIsWrittenIntoAndKept) {
  SKIP_UNLESS_ROOT();
  const std::string node = path("null");
  ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  const Result r = shell(blend_into(node));
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(lstat(node.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

// A file of another owner and group keeps them (a run as root must not take the file over).
TEST_F(HostOutputs, OtherOwnerAndGroupAreKept) {
  SKIP_UNLESS_ROOT();
  const uid_t other = spare_uid();
  const std::string out = path("theirs.png");
  std::ofstream(out) << "old";
  ASSERT_EQ(chown(out.c_str(), other, other), 0);
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  const Result r = shell(blend_into(out));
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other);
  EXPECT_EQ(st.st_gid, other);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  expect_result(slurp(out));
}

// Hard links stay one file, and a symbolic link stays a link to the file it names.
TEST_F(HostOutputs, LinksAreKept) {
  const std::string out = path("out.png"), hard = path("hard.png"), soft = path("soft.png");
  std::ofstream(out) << "old";
  ASSERT_EQ(link(out.c_str(), hard.c_str()), 0);
  ASSERT_EQ(symlink(out.c_str(), soft.c_str()), 0);
  for (const std::string &name : {out, soft}) {
    SCOPED_TRACE(name);
    const Result r = shell(blend_into(name));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    ASSERT_EQ(lstat(soft.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    expect_result(slurp(hard));
  }
}

// A file with a second name, on a filesystem with room for the result but not for two copies
// of it: written, as cp writes it, and never left cut short.
TEST_F(HostOutputs, LinkedFileOnANearlyFullFilesystemIsWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs in a mount namespace of its own";
  canvas_ = random_picture(200, 150, 3, 13);
  layer_ = random_picture(200, 150, 4, 14);
  canvas_file_ = write("canvas.png", canvas_);
  layer_file_ = write("layer.png", layer_);
  ASSERT_EQ(shell(blend_into(path("result.png"))).status, 0);
  const std::size_t result = fs::file_size(path("result.png"));
  // Room for the old file and one result, and half as much again.
  const std::size_t room = (result / 2 * 3 + 8191) / 4096 * 4096;
  const std::string small = path("small"), out = small + "/out.png";
  fs::create_directories(small);
  const std::string script = "mount -t tmpfs -o size=" + std::to_string(room) + " tmpfs " + quote(small) +
                             " || exit 77; head -c 4096 /dev/zero > " + quote(out) + " && ln " + quote(out) +
                             " " + quote(small + "/other.png") + " && " + blend_into(out) + "; s=$?; cp " +
                             quote(out) + " " + quote(path("kept.png")) + "; exit $s";
  const Result r = shell("unshare -m --propagation private bash -c " + quote(script));
  if (r.status == 77) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here";
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(fs::file_size(path("kept.png")), result) << "the file was left cut short";
  expect_result(slurp(path("kept.png")));
}

// A small stack limit, under which cp works, does not crash a write into an existing linked file.
TEST_F(HostOutputs, SmallStackLimitWritesLinkedFile) {
  const std::string out = path("out.png");
  std::ofstream(out) << "old";
  ASSERT_EQ(link(out.c_str(), path("hard.png").c_str()), 0);
  const Result r = shell("ulimit -s 64 && " + blend_into(out));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4) << "a file left behind";
  ASSERT_EQ(r.status, 0) << r.err;
  expect_result(slurp(out));
}

// Extended attributes of the file replaced stay, as cp (writing into the file) keeps them: a
// user attribute, and an access ACL that gives another user write access.
TEST_F(HostOutputs, UserAttributesAreKept) { expect_attribute_kept("user.pallemo-test", "kept"); }

TEST_F(HostOutputs, AccessControlListIsKept) {
  // The ACL in the kernel's form: version 2, then (tag, permissions, id) entries.
  const auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    std::string e(8, '\0');
    std::memcpy(&e[0], &tag, 2), std::memcpy(&e[2], &perm, 2), std::memcpy(&e[4], &id, 4);
    return e;
  };
  const std::uint32_t version = 2, nobody = 65534, none = 0xFFFFFFFF;
  const std::string acl = std::string(reinterpret_cast<const char *>(&version), 4) + entry(1, 6, none) +
                          entry(2, 6, nobody) + entry(4, 4, none) + entry(16, 6, none) + entry(32, 4, none);
  expect_attribute_kept("system.posix_acl_access", acl);
}

// A signal while the result goes into an existing file (a hard link keeps it from a rename)
// waits until the whole result is in: the file is never left with neither the old bytes nor
// the new. Placed at the copy's first write with strace.
TEST_F(HostOutputs, SignalDuringTheCopyLeavesAWholeFile) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  // A result of more than one write's worth.
  canvas_ = random_picture(400, 300, 3, 15);
  layer_ = random_picture(400, 300, 4, 16);
  canvas_file_ = write("canvas.png", canvas_);
  layer_file_ = write("layer.png", layer_);
  const std::string out = path("out.png");
  std::ofstream(out) << "old";
  ASSERT_EQ(link(out.c_str(), path("hard.png").c_str()), 0);
  const Result r = shell("strace -f -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=TERM:when=1 " +
                         blend_into(out));
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4) << "a file left behind";
  expect_result(slurp(out));
}

// A link to nothing is refused and stays a link, as cp refuses to write through it.
TEST_F(HostOutputs, DanglingLinkIsRefusedAndKept) {
  const std::string link_path = path("dangling.png"), target = path("missing.png");
  ASSERT_EQ(symlink(target.c_str(), link_path.c_str()), 0);
  const Result r = shell(blend_into(link_path));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("dangling.png: a link to a file that does not exist"), std::string::npos) << r.err;
  struct stat st {};
  ASSERT_EQ(lstat(link_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  EXPECT_FALSE(fs::exists(target));
}

// Paths that cannot take a file are refused before any pixel is read: the input here is damaged
// in its pixel data, so a message about it would mean the pixels were read first.
TEST_F(HostOutputs, FoldersAndPathsUnderFilesAreRefusedFirst) {
  const std::string whole = slurp(layer_file_), cut = path("cut.png");
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() * 2 / 3);
  const std::string folder = path("folder");
  fs::create_directories(folder);
  struct Case {
    std::string out, says;
  };
  const Case cases[] = {{folder, "is a folder"}, {".", "is a folder"}, {"/", "is a folder"},
                        {canvas_file_ + "/x.png", "Not a directory"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out);
    const Result r = run({"blend", "--func", "niti", canvas_file_, cut, c.out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.out + ": " + c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("truncated"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::is_empty(folder));
}

// Any name the folder takes: 255 bytes, the most a Linux file name has.
TEST_F(HostOutputs, LongestNamesWork) {
  for (std::size_t length : {245u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string out = path(std::string(length - 4, 'n') + ".png");
    const Result r = run({"blend", "--func", "gray", canvas_file_, layer_file_, out});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_result(slurp(out));
    fs::remove(out);
  }
}

// A file without write permission, in a folder of the user's own where a rename over the file
// would go through: refused by an ordinary user as cp refuses it, and left as it was.
TEST_F(HostOutputs, ReadOnlyFileIsRefusedAsCpRefusesIt) {
  const uid_t uid = ordinary_user();
  const std::string mine = path("mine"), out = mine + "/locked.png";
  fs::create_directories(mine);
  std::ofstream(out) << "keep";
  ASSERT_EQ(chmod(out.c_str(), 0444), 0);
  if (uid) {
    ASSERT_EQ(chown(mine.c_str(), uid, uid), 0);
    ASSERT_EQ(chown(out.c_str(), uid, uid), 0);
  }
  const Result r = shell(blend_into(out), uid);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(out + ": Permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(out), "keep");
}

// Root, whom cp lets through, writes the same file.
TEST_F(HostOutputs, ReadOnlyFileIsWrittenByRoot) {
  SKIP_UNLESS_ROOT();
  const std::string out = path("locked.png");
  std::ofstream(out) << "keep";
  ASSERT_EQ(chmod(out.c_str(), 0444), 0);
  const Result r = shell(blend_into(out));
  EXPECT_EQ(r.status, 0) << r.err;
  expect_result(slurp(out));
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// As an ordinary user: /dev/stdout on a pipe, /dev/null, a process substitution, a writable file
// in a folder the user may not write, a world-writable file of root's in a sticky folder. Each
// is written as cp writes it, and keeps its owner.
TEST_F(HostOutputs, OrdinaryUserWritesWhereCpWrites) {
  SKIP_UNLESS_ROOT();
  const uid_t uid = ordinary_user();
  ASSERT_NE(uid, 0u);
  const std::string got = path("got.png");
  fs::create_directories(path("user"));
  ASSERT_EQ(chown(path("user").c_str(), uid, uid), 0);
  const std::string piped = path("user/piped.png");
  Result r = shell(blend_into("/dev/stdout") + " | cat > " + quote(piped), uid);
  EXPECT_EQ(r.status, 0) << r.err;
  expect_result(slurp(piped));
  r = shell(blend_into("/dev/null"), uid);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string substituted = path("user/substituted.png");
  r = shell(blend_to(">(cat > " + quote(substituted) + ")") + " && wait $!", uid);
  EXPECT_EQ(r.status, 0) << r.err;
  expect_result(slurp(substituted));

  // Folders of root's: one read-only, one sticky and open to all.
  const std::string closed = path("closed"), sticky = path("sticky");
  fs::create_directories(closed);
  fs::create_directories(sticky);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  for (const std::string &out : {closed + "/open.png", sticky + "/shared.png"}) {
    SCOPED_TRACE(out);
    std::ofstream(out) << "old";
    ASSERT_EQ(chmod(out.c_str(), 0666), 0);
    ASSERT_EQ(chmod(closed.c_str(), 0555), 0);
    r = shell(blend_into(out), uid);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    expect_result(slurp(out));
    EXPECT_EQ(std::distance(fs::directory_iterator(closed), fs::directory_iterator()), 1);
  }
  // The read-only folder with no temporary folder to stage the result in either: refused, with
  // both reasons, the file as it was.
  const std::string open_file = closed + "/open.png";
  ASSERT_EQ(chmod(closed.c_str(), 0755), 0);
  std::ofstream(open_file) << "old";
  ASSERT_EQ(chmod(closed.c_str(), 0555), 0);
  r = shell("TMPDIR=/nonexistent " + blend_into(open_file), uid);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("open.png: its folder takes no new file (Permission denied)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/nonexistent (No such file or directory)"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(open_file), "old");
  chmod(closed.c_str(), 0755);
}

}  // namespace
