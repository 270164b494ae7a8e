// POSIX side of the test platform layer: dlopen and mmap/mprotect.
#include "platform.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <new>

namespace testsupport {

const char kModuleFileName[] = "pallemo.so";

std::string executable_dir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "./";
  std::string s(path, static_cast<std::size_t>(n));
  return s.substr(0, s.rfind('/') + 1);
}

LoadedModule::~LoadedModule() { unload(); }

bool LoadedModule::load(const std::string &path, std::string &error) {
  unload();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) error = dlerror();
  return handle_ != nullptr;
}

void LoadedModule::unload() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

void *LoadedModule::symbol(const char *name) const {
  return handle_ ? dlsym(handle_, name) : nullptr;
}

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

}  // namespace testsupport
