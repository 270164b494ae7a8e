#include "output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "printable.h"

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

// Outputs opened and not yet committed or given up, and the name the first of them was given
// (made printable), for what the program says when it is ended before they are in place.
std::atomic<int> pending_outputs{0};
char pending_name[kPathMax];
std::atomic<bool> pending_name_set{false};

void say(const char *text) {
  for (std::size_t n = std::strlen(text); n > 0;) {
    const ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w, n -= std::size_t(w);
  }
}

// "pallemo-host: OUT: not written: " and `why`, from a signal handler or the exit path: no
// memory taken, no lock.
std::atomic<bool> said{false};
void say_not_written(std::initializer_list<const char *> why) {
  // Once: two threads may crash at once, or one while the program is ended.
  if (pending_outputs.load() == 0 || said.exchange(true)) return;
  say("pallemo-host: ");
  say(pending_name_set.load() ? pending_name : "the result");
  say(": not written: ");
  for (const char *part : why) say(part);
  say("\n");
}

// Ends the process at once with `status`, whatever else would run on the way out.
[[noreturn]] void exit_now(int status) {
  for (;;) syscall(SYS_exit_group, status);
}

// The exit path, from exit() or _exit() (and quick_exit()) anywhere in the process, the module's
// code among it: with an output not yet in place, the program has not done what it was asked,
// so its status says so whatever status it was given. Returns the status to end with.
int uncommitted_exit(int status) {
  if (pending_outputs.load() == 0) return status;
  char number[4] = {};
  const unsigned v = unsigned(status) & 0xff;
  int n = 0;
  if (v >= 100) number[n++] = char('0' + v / 100);
  if (v >= 10) number[n++] = char('0' + v / 10 % 10);
  number[n] = char('0' + v % 10);
  say_not_written({"the program was ended, with exit status ", number, ", before it was complete"});
  remove_temporaries();
  return status != 0 ? status : 1;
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
  const char *name = sigabbrev_np(sig);
  say_not_written({"the program crashed (SIG", name ? name : "?", ")"});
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

// The file open at `fd`, made by O_TMPFILE, given the name `name` (which must not exist);
// errno says why not.
bool link_unnamed(int fd, const std::string &name) {
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  const int e = errno;
  // Without /proc, a process that may read any folder links the descriptor itself.
  if (linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  errno = e;
  return false;
}

// Whether an O_TMPFILE file at `fd` can be given a name later: through /proc, or the descriptor
// itself for a process that may (tried on no name: ENOENT would say it may, where the folder
// is gone).
bool can_link(int fd) {
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  struct stat through, own;
  return ::stat(proc, &through) == 0 && fstat(fd, &own) == 0 && through.st_ino == own.st_ino &&
         through.st_dev == own.st_dev;
}

// A name for a temporary file in `folder` that nothing has yet.
std::string temporary_name(const std::string &folder) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6] = {};
  if (getrandom(random, sizeof random, GRND_NONBLOCK) != ssize_t(sizeof random)) {
    const auto t = std::uint64_t(getpid()) * 0x9E3779B97F4A7C15u ^ std::uint64_t(std::clock());
    for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  std::string name = folder + "/.pallemo-";
  for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
  return name;
}

}  // namespace

AlternateSignalStack::AlternateSignalStack() {
  stack_t current {};
  if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;  // one already (a sanitizer's)
  const std::size_t size = std::max<std::size_t>(256 * 1024, std::size_t(std::max(0L, sysconf(_SC_SIGSTKSZ))));
  memory_.reset(new (std::nothrow) char[size]);
  if (!memory_) return;
  stack_t own {};
  own.ss_sp = memory_.get();
  own.ss_size = size;
  if (sigaltstack(&own, nullptr) == 0)
    installed_ = true;
  else
    memory_.reset();
}

AlternateSignalStack::~AlternateSignalStack() {
  if (!installed_) return;
  stack_t off {};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
}

// Never freed: the main thread's signal stack is needed until the process ends.
AlternateSignalStack *main_signal_stack = nullptr;

void guard_uncommitted_outputs() {
  // The main thread composites too: its handler needs a stack of its own for as long as it runs.
  if (!main_signal_stack) main_signal_stack = new AlternateSignalStack;
#if defined(__GLIBC__)
  on_exit([](int status, void *) {
    const int ending = uncommitted_exit(status);
    if (ending != status) exit_now(ending);
  }, nullptr);
#else
  std::atexit([] {
    if (uncommitted_exit(0) != 0) exit_now(1);
  });
#endif
  at_quick_exit([] {
    if (uncommitted_exit(0) != 0) exit_now(1);
  });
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
  // A file without a name, which nothing outlives: given one once it is complete. Where the
  // filesystem makes none, or it could not be named later, a file of a short name of its own
  // (so that any name the folder allows leaves room for it), which the program removes when it
  // fails or is ended by a signal.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 && !can_link(fd)) {
    ::close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    unnamed_folder_ = folder;
  } else {
    std::string temp = folder + "/.pallemo-XXXXXX";
    fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return errno;
    temp_ = temp;
    slot_ = claim_slot(temp_);
  }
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
  const bool opened = open_file(path, error);
  if (opened) {
    ++pending_outputs;
    pending_ = true;
    bool unset = false;
    // The first output pending gives the name the exit path and the fault handler say.
    if (pending_name_set.compare_exchange_strong(unset, true)) {
      const std::string shown = pallemo_hostkit::printable(path_).substr(0, kPathMax - 1);
      std::memcpy(pending_name, shown.c_str(), shown.size() + 1);
      owns_pending_name_ = true;
    }
  }
  return opened;
}

bool OutputFile::open_file(const std::string &path, std::string &error) {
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
    new_file_ = true;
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
    error = write_error();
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
  if (!temp_.empty() || !unnamed_folder_.empty()) {
    if (target_fd_ < 0 && put_in_place()) {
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

bool OutputFile::put_in_place() {
  if (!unnamed_folder_.empty()) {
    const int fd = fileno(file_);
    // A new file takes its name at once; should a file of that name have appeared since, or a
    // file be replaced, the staged one is named beside it and renamed over it, which replaces
    // it whole (a name that lives from the link to the rename, and a signal meanwhile removes).
    if (new_file_ && link_unnamed(fd, path_)) return true;
    if (new_file_ && errno != EEXIST) return false;
    for (int attempt = 0;; ++attempt) {
      std::string name = temporary_name(unnamed_folder_);
      const int slot = claim_slot(name);
      if (link_unnamed(fd, name)) {
        temp_ = std::move(name);
        slot_ = slot;
        break;
      }
      const int e = errno;
      release_slot(slot);
      errno = e;
      if (e != EEXIST || attempt == 99) return false;
    }
  }
  if (std::rename(temp_.c_str(), path_.c_str()) == 0) return true;
  const int e = errno;
  if (!unnamed_folder_.empty()) {
    // Back to no name: the file is copied into instead, or given up.
    unlink(temp_.c_str());
    release_slot(slot_);
    slot_ = -1;
    temp_.clear();
  }
  errno = e;
  return false;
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
  unnamed_folder_.clear();
  if (owns_pending_name_) pending_name_set = false;
  owns_pending_name_ = false;
  if (pending_) --pending_outputs;
  pending_ = false;
}

}  // namespace pallemo_host

// A call of _exit() or _Exit() from anywhere in the program, the module's code among it, ends it
// by the same rule as exit() (the program exports these two, so that a module loaded at run time
// calls them and not the C library's).
extern "C" [[noreturn]] void _exit(int status) { pallemo_host::exit_now(pallemo_host::uncommitted_exit(status)); }
extern "C" [[noreturn]] void _Exit(int status) noexcept {
  pallemo_host::exit_now(pallemo_host::uncommitted_exit(status));
}
