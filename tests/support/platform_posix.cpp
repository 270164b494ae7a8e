// POSIX pages for the fenced test memory: mmap and mprotect.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "pages.h"
#include "platform.h"

namespace testsupport {

bool pages_fault() { return true; }

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

std::uint8_t *map_pages(std::size_t pages) {
  void *p = mmap(nullptr, pages * page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) std::abort();
  return static_cast<std::uint8_t *>(p);
}

void unmap_pages(std::uint8_t *first, std::size_t pages) { munmap(first, pages * page_size()); }

void protect_page(std::uint8_t *page) {
  if (mprotect(page, page_size(), PROT_NONE) != 0) std::abort();
}

void read_only_page(std::uint8_t *page) {
  if (mprotect(page, page_size(), PROT_READ) != 0) std::abort();
}

std::uint8_t *reserve_address_space(std::size_t bytes) {
  void *p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t *>(p);
}

void open_page(std::uint8_t *page) {
  if (mprotect(page, page_size(), PROT_READ | PROT_WRITE) != 0) std::abort();
}

void release_address_space(std::uint8_t *first, std::size_t bytes) { munmap(first, bytes); }

void end_process_on_crash() {}

}  // namespace testsupport
