// Where pallemo-host writes a result. A regular file appears whole or not at all: the bytes are
// staged in a temporary file (one without a name where the filesystem allows, which no death of
// the program leaves behind) and, once complete, given the path's name or renamed over it or, where a rename would
// lose something (another owner, hard links, a symbolic link, extended attributes such as an ACL
// that cannot be carried over, a folder that forbids it), copied into the existing file, as cp
// writes. A path that exists and is not a regular file (a FIFO, a
// device, /dev/stdout on a pipe) is written into directly; "-" is standard output.
#ifndef PALLEMO_HOST_OUTPUT_FILE_H
#define PALLEMO_HOST_OUTPUT_FILE_H

#include <cstdio>
#include <memory>
#include <string>

namespace pallemo_host {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // Checks the path and opens what the bytes go to. Refuses a folder, a path under a file and a
  // file the runner may not write (as cp refuses it) before anything is written.
  bool open(const std::string &path, std::string &error);
  std::FILE *file() const { return file_; }
  // The output's name as the user gave it ("standard output" for "-").
  const std::string &name() const { return path_; }

  // A one-line reason for a failed write, from errno.
  std::string write_error() const;

  // Flushes the bytes and puts them in place.
  bool commit(std::string &error);

 private:
  bool open_file(const std::string &path, std::string &error);
  // Names the staged file as the path, or renames it over it; errno says why not.
  bool put_in_place();
  // Opens a new temporary file in `folder`; returns 0, or the errno that stopped it.
  int stage(const std::string &folder);
  bool copy_into_target(std::string &error);
  void discard();

  std::string path_;
  std::string temp_;            // the staged file's name, while it has one
  std::string unnamed_folder_;  // where the staged file lies while it has none
  bool new_file_ = false;       // no file had the path when it was opened
  bool pending_ = false, owns_pending_name_ = false;
  std::FILE *file_ = nullptr;
  int target_fd_ = -1;  // the existing file the staged bytes are copied into, when not renamed
  int slot_ = -1;       // where the temporary name is kept for the signal handler
};

// From here on, every signal that ends the program (but those ignored when it started, which
// stay ignored) first removes the temporary files of outputs not yet committed: those sent to
// it, and those of a crash in the program or in the module (SIGSEGV, SIGBUS, SIGABRT, ...),
// which also says which output was not written and then ends it as it would have. And the
// program's exit, by exit(), _exit(), _Exit() or quick_exit() from anywhere in it (the module's
// code among it) while an output is not yet committed, says so and never ends with status 0.
// Call it on the main thread, which gets an alternate signal stack (see below).
void guard_uncommitted_outputs();

// An alternate signal stack for the calling thread while the object lives, where it has none:
// a fault handler then runs even where the fault was the thread's stack overflowing. Every
// thread that runs the module's code holds one.
class AlternateSignalStack {
 public:
  AlternateSignalStack();
  ~AlternateSignalStack();
  AlternateSignalStack(const AlternateSignalStack &) = delete;
  AlternateSignalStack &operator=(const AlternateSignalStack &) = delete;

 private:
  std::unique_ptr<char[]> memory_;
  bool installed_ = false;
};

}  // namespace pallemo_host

#endif  // PALLEMO_HOST_OUTPUT_FILE_H
