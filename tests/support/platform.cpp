// Fenced test memory, laid out on whole pages.
#include "platform.h"

#include "pages.h"

namespace testsupport {

// Layout: [no-access page][usable pages][no-access page], the bytes pushed against one fence.
GuardedBuffer::GuardedBuffer(std::size_t size, Fence fence) : size_(size) {
  const std::size_t page = page_size();
  const std::size_t inner = (size + page - 1) / page;
  std::uint8_t *base = map_pages(inner + 2);
  protect_page(base);
  protect_page(base + (inner + 1) * page);
  mapping_ = base;
  mapping_size_ = inner + 2;
  data_ = fence == Fence::before ? base + page : base + (inner + 1) * page - size;
}

GuardedBuffer::~GuardedBuffer() { unmap_pages(static_cast<std::uint8_t *>(mapping_), mapping_size_); }

PageRun::PageRun(std::size_t pages) : base_(map_pages(pages)), pages_(pages) {}

PageRun::~PageRun() { unmap_pages(base_, pages_); }

void PageRun::forbid(std::size_t k) { protect_page(page(k)); }

NoAccessPage::NoAccessPage() : data_(map_pages(1)) { protect_page(data_); }

NoAccessPage::~NoAccessPage() { unmap_pages(data_, 1); }

}  // namespace testsupport
