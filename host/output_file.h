// An output file that appears whole or not at all: written under a temporary name beside it and
// renamed into place once complete, or standard output for "-".
#ifndef PALLEMO_HOST_OUTPUT_FILE_H
#define PALLEMO_HOST_OUTPUT_FILE_H

#include <cstdio>
#include <string>

namespace pallemo_host {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // Creates the temporary file (with the mode of the file it will replace, or of a new file),
  // or takes standard output for "-".
  bool open(const std::string &path, std::string &error);
  std::FILE *file() const { return file_; }
  // Where a write goes: the temporary file's name, or "standard output".
  const std::string &writing_to() const { return temp_.empty() ? path_ : temp_; }

  // A one-line reason for a failed write, from errno.
  std::string write_error() const;

  // Flushes and closes the file and renames it into place.
  bool commit(std::string &error);

 private:
  void discard();

  std::string path_, temp_;
  std::FILE *file_ = nullptr;
  int slot_ = -1;  // where the temporary name is kept for the interrupt handler
};

// From here on, SIGINT and SIGTERM remove the temporary files of outputs not yet committed
// before the program ends as the signal would end it.
void remove_temporaries_on_interrupt();

}  // namespace pallemo_host

#endif  // PALLEMO_HOST_OUTPUT_FILE_H
