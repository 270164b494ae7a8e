#include "output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

namespace pallemo_host {
namespace {

// Temporary files in the making, for the signal handler: fixed storage it can read without
// taking a lock or memory. A slot is claimed by one OutputFile at a time.
constexpr int kSlots = 4;
constexpr std::size_t kPathMax = 4096;
char temp_names[kSlots][kPathMax];
std::atomic<bool> in_use[kSlots];

int claim_slot(const std::string &name) {
  if (name.size() + 2 > kPathMax) return -1;
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (in_use[i].compare_exchange_strong(expected, true)) {
      std::memcpy(temp_names[i], name.c_str(), name.size() + 1);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      temp_names[i][kPathMax - 1] = 1;  // marks the name as complete
      return i;
    }
  }
  return -1;
}

void release_slot(int slot) {
  if (slot < 0) return;
  temp_names[slot][kPathMax - 1] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  in_use[slot] = false;
}

void remove_temporaries() {
  for (int i = 0; i < kSlots; ++i)
    if (in_use[i] && temp_names[i][kPathMax - 1] == 1) unlink(temp_names[i]);
}

extern "C" void on_ending_signal(int sig) {
  remove_temporaries();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// The signals whose default action ends the process and that come from outside it.
const int kEndingSignals[] = {SIGHUP, SIGINT,  SIGQUIT,   SIGTERM, SIGPIPE, SIGALRM, SIGUSR1,
                              SIGUSR2, SIGPOLL, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

// The signals of a fault in the program or in the module it runs (a crash in blend or merge),
// and abort(): the temporary file goes, and then the signal takes its course as it would have,
// through whatever handled it before (a sanitizer's report, a core dump).
const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
struct sigaction fault_before[std::size(kFaultSignals)];

extern "C" void on_fault(int sig, siginfo_t *info, void *) {
  remove_temporaries();
  for (std::size_t i = 0; i < std::size(kFaultSignals); ++i)
    if (kFaultSignals[i] == sig) sigaction(sig, &fault_before[i], nullptr);
  // A fault comes back when the faulting instruction runs again on return; a signal sent
  // (kill, raise, abort) is sent once more.
  if (info->si_code <= 0) std::raise(sig);
}

std::string folder_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string reason(const std::string &path, int error_number) { return path + ": " + std::strerror(error_number); }

// Whether `folder` lets the runner rename over a file owned by `owner`: a sticky folder (such as
// /tmp) allows it only to the file's or the folder's owner.
bool rename_allowed(const std::string &folder, uid_t owner) {
  struct stat f;
  if (::stat(folder.c_str(), &f) != 0) return false;
  const uid_t me = geteuid();
  return !(f.st_mode & S_ISVTX) || me == 0 || me == owner || me == f.st_uid;
}

// The names of the extended attributes `list` gives (into `names`, NUL-separated); false where
// they cannot be read. A filesystem without extended attributes has none.
template <class List>
bool attribute_names(List list, std::vector<char> &names) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t n = list(nullptr, 0);
    if (n < 0) {
      names.clear();
      return errno == ENOTSUP;
    }
    names.resize(std::size_t(n));
    const ssize_t got = n == 0 ? 0 : list(names.data(), names.size());
    if (got >= 0) {
      names.resize(std::size_t(got));
      return true;
    }
    if (errno != ERANGE) return false;  // ERANGE: the list grew meanwhile
  }
  return false;
}

bool has_name(const std::vector<char> &names, const char *name) {
  for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1)
    if (std::strcmp(&names[at], name) == 0) return true;
  return false;
}

// Gives the staged file at `fd` the extended attributes of the file at `path` that it replaces
// (its access ACL among them) and only those; false where that cannot be done, and the file is
// then copied into instead, which keeps them as they are.
bool same_attributes(const std::string &path, int fd) {
  std::vector<char> wanted, own, value;
  if (!attribute_names([&](char *b, std::size_t n) { return listxattr(path.c_str(), b, n); }, wanted) ||
      !attribute_names([&](char *b, std::size_t n) { return flistxattr(fd, b, n); }, own))
    return false;
  for (std::size_t at = 0; at < own.size(); at += std::strlen(&own[at]) + 1)
    if (!has_name(wanted, &own[at]) && fremovexattr(fd, &own[at]) != 0) return false;  // a folder's default ACL
  for (std::size_t at = 0; at < wanted.size(); at += std::strlen(&wanted[at]) + 1) {
    const char *name = &wanted[at];
    const ssize_t n = getxattr(path.c_str(), name, nullptr, 0);
    if (n < 0) return false;
    value.resize(std::size_t(n));
    if (getxattr(path.c_str(), name, value.data(), value.size()) != n ||
        fsetxattr(fd, name, value.data(), value.size(), 0) != 0)
      return false;
  }
  return true;
}

// The ending signals held back for as long as an object lives: while the staged bytes go into
// an existing file, a signal would leave neither its old contents nor the new ones. One that
// comes meanwhile takes effect once they are in. Only the calling thread runs by then.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndingSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &before_);
  }
  ~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld &) = delete;
  EndingSignalsHeld &operator=(const EndingSignalsHeld &) = delete;

 private:
  sigset_t before_;
};

// `size` bytes at `at` of one file to or from memory, through short transfers and interruptions.
template <class Transfer>
bool transfer_all(Transfer transfer, char *buffer, std::size_t size, off_t at) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = transfer(buffer + done, size - done, at + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the staged file ended early
      return false;
    }
    done += std::size_t(n);
  }
  return true;
}

constexpr std::size_t kCopyBlock = 256 * 1024;

}  // namespace

void remove_temporaries_on_signals() {
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : kEndingSignals) {
    struct sigaction before {};
    // A signal ignored by whoever started the program (nohup, a shell's background job) stays so.
    if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
  struct sigaction fault {};
  fault.sa_sigaction = on_fault;
  fault.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&fault.sa_mask);
  for (std::size_t i = 0; i < std::size(kFaultSignals); ++i) sigaction(kFaultSignals[i], &fault, &fault_before[i]);
}

OutputFile::~OutputFile() { discard(); }

int OutputFile::stage(const std::string &folder) {
  // A short name of its own, so that any name the folder allows leaves room for it.
  std::string temp = folder + "/.pallemo-XXXXXX";
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) return errno;
  temp_ = temp;
  slot_ = claim_slot(temp_);
  file_ = fdopen(fd, "w+b");
  if (!file_) {
    const int e = errno;
    ::close(fd);
    discard();
    return e;
  }
  return 0;
}

bool OutputFile::open(const std::string &path, std::string &error) {
  if (path == "-") {
    path_ = "standard output";
    file_ = stdout;
    return true;
  }
  path_ = path;
  const std::string folder = folder_of(path);
  struct stat existing;
  if (::stat(path.c_str(), &existing) != 0) {
    if (errno != ENOENT) {
      error = reason(path, errno);  // under a file, a loop of links, a folder not searchable
      return false;
    }
    // A link to nothing: a rename would replace the link itself. Refused, as cp refuses it.
    if (::lstat(path.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
      error = path + ": a link to a file that does not exist; not written through";
      return false;
    }
    // A new file, with the mode a new file gets.
    const mode_t mask = umask(0);
    umask(mask);
    if (const int e = stage(folder)) {
      error = reason(path, e);
      return false;
    }
    if (fchmod(fileno(file_), 0666 & ~mask) != 0) {
      error = reason(path, errno);
      discard();
      return false;
    }
    return true;
  }
  if (S_ISDIR(existing.st_mode)) {
    error = path + ": is a folder";
    return false;
  }
  if (!S_ISREG(existing.st_mode)) {
    // A FIFO, a device, a terminal: written into as it goes, as cp does.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    file_ = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!file_) {
      error = reason(path, errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    return true;
  }
  if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    error = reason(path, errno);  // as cp refuses a file it may not write
    return false;
  }
  // Renamed over the file where that keeps its mode, owner, group and links; copied into it
  // otherwise, and staged in the temporary folder where its own folder takes no new file.
  struct stat link;
  bool copy = ::lstat(path.c_str(), &link) != 0 || S_ISLNK(link.st_mode) || existing.st_nlink > 1 ||
              !rename_allowed(folder, existing.st_uid);
  const int in_folder = stage(folder);
  if (in_folder == 0) {
    struct stat staged;
    const int fd = fileno(file_);
    if (fstat(fd, &staged) != 0 ||
        ((staged.st_uid != existing.st_uid || staged.st_gid != existing.st_gid) &&
         fchown(fd, existing.st_uid, existing.st_gid) != 0) ||
        fchmod(fd, existing.st_mode & 07777) != 0 || (!copy && !same_attributes(path, fd)))
      copy = true;
  } else {
    const char *tmp = std::getenv("TMPDIR");
    const std::string temp_folder = tmp && *tmp ? tmp : "/tmp";
    if (const int e = stage(temp_folder)) {
      error = path + ": its folder takes no new file (" + std::strerror(in_folder) + ") to stage the result in, nor does " +
              temp_folder + " (" + std::strerror(e) + ")";
      return false;
    }
    copy = true;
  }
  if (copy) {
    target_fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (target_fd_ < 0) {
      error = reason(path, errno);
      discard();
      return false;
    }
  }
  return true;
}

std::string OutputFile::write_error() const {
  return path_ + ": cannot write (" + std::strerror(errno ? errno : EIO) + ")";
}

bool OutputFile::copy_into_target(std::string &error) {
  // The staged bytes replace the file's own, which keeps its inode, owner and links.
  const int from = fileno(file_), to = target_fd_;
  struct stat staged, target;
  if (fstat(from, &staged) != 0) {
    error = reason(temp_, errno);
    return false;
  }
  const off_t size = staged.st_size;
  std::vector<char> buffer(kCopyBlock);
  const auto read_staged = [&](char *b, std::size_t n, off_t at) { return pread(from, b, n, at); };
  const auto write_target = [&](char *b, std::size_t n, off_t at) { return pwrite(to, b, n, at); };
  const auto copy_block = [&](off_t at, off_t end) {
    const std::size_t n = std::size_t(end - at);
    return transfer_all(read_staged, buffer.data(), n, at) && transfer_all(write_target, buffer.data(), n, at);
  };
  const EndingSignalsHeld held;
  // The room for every byte is taken first, so that a full disk fails before the file changes.
  bool copied = true;
  if (size == 0 || fallocate(to, FALLOC_FL_KEEP_SIZE, 0, size) == 0) {
    for (off_t at = 0; copied && at < size; at += off_t(kCopyBlock))
      copied = copy_block(at, std::min<off_t>(size, at + off_t(kCopyBlock)));
  } else {
    // No room taken (none for two copies, or a filesystem that reserves none, as ext2 and ext3):
    // written from the end back, the staged file cut behind each block as it goes over, so that
    // the two together never take more than one copy and a block, the block a fraction of the
    // room there is, which is all cp needs. Until the copy reaches the old bytes, a failure puts
    // the file back as it was; from there on it writes only over blocks the file already has.
    struct statvfs room;
    copied = fstat(to, &target) == 0 && fstatvfs(to, &room) == 0;
    const off_t page = 4096;
    const off_t block = copied ? std::clamp<off_t>(off_t(room.f_bavail * room.f_frsize / 4) / page * page, page,
                                                   off_t(kCopyBlock))
                               : page;
    for (off_t end = size; copied && end > 0;) {
      const off_t start = (end - 1) / block * block;
      copied = copy_block(start, end) && ftruncate(from, start) == 0;
      if (!copied && start >= target.st_size) {
        const int e = errno;
        if (ftruncate(to, target.st_size) != 0) {
          // the file stays as the copy left it
        }
        errno = e;
      }
      end = start;
    }
  }
  if (!copied || ftruncate(to, size) != 0) {
    error = write_error();
    return false;
  }
  return true;
}

bool OutputFile::commit(std::string &error) {
  errno = 0;
  if (file_ == stdout) {
    file_ = nullptr;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      error = write_error();
      return false;
    }
    return true;
  }
  if (std::fflush(file_) != 0 || std::ferror(file_)) {
    error = write_error();
    discard();
    return false;
  }
  bool ok = true;
  if (!temp_.empty()) {
    if (target_fd_ < 0 && std::rename(temp_.c_str(), path_.c_str()) == 0) {
      temp_.clear();  // in place: nothing left to remove
    } else {
      const int e = errno;
      // A folder that forbids the rename after all: the file is copied into instead.
      if (target_fd_ < 0 && (e == EACCES || e == EPERM || e == EBUSY))
        target_fd_ = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      ok = target_fd_ >= 0 && copy_into_target(error);
      if (target_fd_ < 0) error = reason(path_, e);
    }
  }
  if (target_fd_ >= 0 && ::close(target_fd_) != 0 && ok) {
    error = write_error();
    ok = false;
  }
  target_fd_ = -1;
  FILE *file = file_;
  file_ = nullptr;
  if (std::fclose(file) != 0 && ok) {
    error = write_error();
    ok = false;
  }
  discard();
  return ok;
}

void OutputFile::discard() {
  if (file_ && file_ != stdout) std::fclose(file_);
  file_ = nullptr;
  if (target_fd_ >= 0) ::close(target_fd_);
  target_fd_ = -1;
  if (!temp_.empty()) unlink(temp_.c_str());
  release_slot(slot_);
  slot_ = -1;
  temp_.clear();
}

}  // namespace pallemo_host
