// POSIX side of the fenced test memory: mmap and mprotect.
#include "platform.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

namespace {

// Maps `pages` pages readable and writable; aborts when the system refuses, since no test can
// go on without its buffers.
std::uint8_t *map_pages(std::size_t pages) {
  void *p = mmap(nullptr, pages * page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) std::abort();
  return static_cast<std::uint8_t *>(p);
}

void protect_page(std::uint8_t *page) {
  if (mprotect(page, page_size(), PROT_NONE) != 0) std::abort();
}

}  // namespace

// Layout: [no-access page][usable pages][no-access page], the bytes pushed against one fence.
GuardedBuffer::GuardedBuffer(std::size_t size, Fence fence) : size_(size) {
  const std::size_t page = page_size();
  const std::size_t inner = (size + page - 1) / page;
  std::uint8_t *base = map_pages(inner + 2);
  protect_page(base);
  protect_page(base + (inner + 1) * page);
  mapping_ = base;
  mapping_size_ = (inner + 2) * page;
  data_ = fence == Fence::before ? base + page : base + (inner + 1) * page - size;
}

GuardedBuffer::~GuardedBuffer() { munmap(mapping_, mapping_size_); }

PageRun::PageRun(std::size_t pages) : base_(map_pages(pages)), pages_(pages) {}

PageRun::~PageRun() { munmap(base_, pages_ * page_size()); }

void PageRun::forbid(std::size_t k) { protect_page(page(k)); }

NoAccessPage::NoAccessPage() : data_(map_pages(1)) { protect_page(data_); }

NoAccessPage::~NoAccessPage() { munmap(data_, page_size()); }

void end_process_on_crash() {}

}  // namespace testsupport
