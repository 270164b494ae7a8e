// WebAssembly's linear memory has no page protection: the test memory is plain heap memory laid
// out as elsewhere, but its fences do not fault (pages_fault() says so). The JavaScript host test
// fences the modules' spans against the end of the memory instead, where a read past it traps.
#include <cstdlib>

#include "pages.h"
#include "platform.h"

namespace testsupport {

bool pages_fault() { return false; }

std::size_t page_size() { return 4096; }

std::uint8_t *map_pages(std::size_t pages) {
  void *p = std::aligned_alloc(page_size(), pages * page_size());
  if (!p) std::abort();
  return static_cast<std::uint8_t *>(p);
}

void unmap_pages(std::uint8_t *first, std::size_t) { std::free(first); }
void protect_page(std::uint8_t *) {}
void read_only_page(std::uint8_t *) {}

std::uint8_t *reserve_address_space(std::size_t) { return nullptr; }
void open_page(std::uint8_t *) {}
void release_address_space(std::uint8_t *, std::size_t) {}

void end_process_on_crash() {}

}  // namespace testsupport
