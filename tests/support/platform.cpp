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

void PageRun::read_only(std::size_t k) { read_only_page(page(k)); }

SparseSpace::SparseSpace(std::size_t bytes) : base_(reserve_address_space(bytes)), bytes_(bytes) {}

SparseSpace::~SparseSpace() {
  if (base_) release_address_space(base_, bytes_);
}

void SparseSpace::open(std::uint8_t *at) {
  const std::size_t page = page_size();
  open_page(base_ + std::size_t(at - base_) / page * page);
}

NoAccessPage::NoAccessPage() : data_(map_pages(1)) { protect_page(data_); }

NoAccessPage::~NoAccessPage() { unmap_pages(data_, 1); }

}  // namespace testsupport
