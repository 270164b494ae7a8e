#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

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

extern "C" void on_interrupt(int sig) {
  for (int i = 0; i < kSlots; ++i)
    if (in_use[i] && temp_names[i][kPathMax - 1] == 1) unlink(temp_names[i]);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void remove_temporaries_on_interrupt() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) sigaction(sig, &action, nullptr);
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string &path, std::string &error) {
  if (path == "-") {
    path_ = "standard output";
    file_ = stdout;
    return true;
  }
  path_ = path;
  // The mode the file will have: that of the file it replaces, or what a new file would get.
  mode_t mode;
  struct stat existing;
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  std::string temp = path + ".tmp-XXXXXX";
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  temp_ = temp;
  slot_ = claim_slot(temp_);
  file_ = fdopen(fd, "wb");
  if (!file_ || fchmod(fd, mode) != 0) {
    error = temp_ + ": " + std::strerror(errno);
    if (!file_) ::close(fd);
    discard();
    return false;
  }
  return true;
}

std::string OutputFile::write_error() const {
  return writing_to() + ": cannot write (" + std::strerror(errno ? errno : EIO) + ")";
}

bool OutputFile::commit(std::string &error) {
  if (file_ == stdout) {
    file_ = nullptr;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      error = write_error();
      return false;
    }
    return true;
  }
  std::FILE *file = file_;
  file_ = nullptr;
  errno = 0;
  if (std::fclose(file) != 0) {
    error = write_error();
    discard();
    return false;
  }
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
    error = path_ + ": " + std::strerror(errno);
    discard();
    return false;
  }
  release_slot(slot_);
  slot_ = -1;
  temp_.clear();
  return true;
}

void OutputFile::discard() {
  if (file_ && file_ != stdout) std::fclose(file_);
  file_ = nullptr;
  if (!temp_.empty()) std::remove(temp_.c_str());
  release_slot(slot_);
  slot_ = -1;
  temp_.clear();
}

}  // namespace pallemo_host
