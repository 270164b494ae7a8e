// Windows side of the fenced test memory: VirtualAlloc and VirtualProtect.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform.h"

namespace testsupport {

std::size_t page_size() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

namespace {

std::uint8_t *map_pages(std::size_t pages) {
  void *p = VirtualAlloc(nullptr, pages * page_size(), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) std::abort();
  return static_cast<std::uint8_t *>(p);
}

void protect_page(std::uint8_t *page) {
  DWORD old = 0;
  if (!VirtualProtect(page, page_size(), PAGE_NOACCESS, &old)) std::abort();
}

void unmap(void *p) { VirtualFree(p, 0, MEM_RELEASE); }

LONG WINAPI end_process(EXCEPTION_POINTERS *e) {
  std::fprintf(stderr, "fatal exception 0x%08lx\n", e->ExceptionRecord->ExceptionCode);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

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

GuardedBuffer::~GuardedBuffer() { unmap(mapping_); }

PageRun::PageRun(std::size_t pages) : base_(map_pages(pages)), pages_(pages) {}

PageRun::~PageRun() { unmap(base_); }

void PageRun::forbid(std::size_t k) { protect_page(page(k)); }

NoAccessPage::NoAccessPage() : data_(map_pages(1)) { protect_page(data_); }

NoAccessPage::~NoAccessPage() { unmap(data_); }

void end_process_on_crash() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(end_process);
}

}  // namespace testsupport
