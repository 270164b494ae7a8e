// Memory for the tests, fenced by pages that fault on any access.
#ifndef PALLEMO_TESTS_PLATFORM_H
#define PALLEMO_TESTS_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

std::size_t page_size();

// Whether the fences below fault: everywhere but in WebAssembly, whose memory has no protection.
bool pages_fault();

// Where an inaccessible page sits against the usable bytes.
enum class Fence {
  after,   // the byte after the last usable byte faults
  before,  // the byte before the first usable byte faults
};

// `size` usable bytes with an inaccessible page right behind the last (Fence::after) or right
// in front of the first (Fence::before). Contents start as zeros.
class GuardedBuffer {
 public:
  GuardedBuffer(std::size_t size, Fence fence);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer &) = delete;
  GuardedBuffer &operator=(const GuardedBuffer &) = delete;

  std::uint8_t *data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void *mapping_ = nullptr;
  std::size_t mapping_size_ = 0;  // pages
  std::uint8_t *data_ = nullptr;
  std::size_t size_ = 0;
};

// `pages` consecutive pages, readable and writable until forbid() takes all access to one.
class PageRun {
 public:
  explicit PageRun(std::size_t pages);
  ~PageRun();
  PageRun(const PageRun &) = delete;
  PageRun &operator=(const PageRun &) = delete;

  std::uint8_t *page(std::size_t k) const { return base_ + k * page_size(); }
  void forbid(std::size_t k);
  void read_only(std::size_t k);

 private:
  std::uint8_t *base_ = nullptr;
  std::size_t pages_ = 0;
};

// A page that faults on every access; pointers into it stand for memory that must stay untouched.
class NoAccessPage {
 public:
  NoAccessPage();
  ~NoAccessPage();
  NoAccessPage(const NoAccessPage &) = delete;
  NoAccessPage &operator=(const NoAccessPage &) = delete;

  std::uint8_t *data() const { return data_; }

 private:
  std::uint8_t *data_ = nullptr;
};

// A reservation of address space that faults everywhere but on the pages opened in it.
class SparseSpace {
 public:
  explicit SparseSpace(std::size_t bytes);  // check ok(): a system may refuse
  ~SparseSpace();
  SparseSpace(const SparseSpace &) = delete;
  SparseSpace &operator=(const SparseSpace &) = delete;

  bool ok() const { return base_ != nullptr; }
  std::uint8_t *base() const { return base_; }
  // Makes the page holding `at` readable and writable.
  void open(std::uint8_t *at);

 private:
  std::uint8_t *base_ = nullptr;
  std::size_t bytes_ = 0;
};

// Makes a crash end the process at once with a one-line message, instead of waiting for a
// debugger or a dialog (Windows); the default already does that on POSIX.
void end_process_on_crash();

}  // namespace testsupport

#endif  // PALLEMO_TESTS_PLATFORM_H
