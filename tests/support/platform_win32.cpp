// Windows pages for the fenced test memory: VirtualAlloc and VirtualProtect.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "pages.h"
#include "platform.h"

namespace testsupport {

bool pages_fault() { return true; }

std::size_t page_size() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

std::uint8_t *map_pages(std::size_t pages) {
  void *p = VirtualAlloc(nullptr, pages * page_size(), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) std::abort();
  return static_cast<std::uint8_t *>(p);
}

void unmap_pages(std::uint8_t *first, std::size_t) { VirtualFree(first, 0, MEM_RELEASE); }

void protect_page(std::uint8_t *page) {
  DWORD old = 0;
  if (!VirtualProtect(page, page_size(), PAGE_NOACCESS, &old)) std::abort();
}

void read_only_page(std::uint8_t *page) {
  DWORD old = 0;
  if (!VirtualProtect(page, page_size(), PAGE_READONLY, &old)) std::abort();
}

std::uint8_t *reserve_address_space(std::size_t bytes) {
  return static_cast<std::uint8_t *>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS));
}

void open_page(std::uint8_t *page) {
  if (!VirtualAlloc(page, page_size(), MEM_COMMIT, PAGE_READWRITE)) std::abort();
}

void release_address_space(std::uint8_t *first, std::size_t) { VirtualFree(first, 0, MEM_RELEASE); }

namespace {

LONG WINAPI end_process(EXCEPTION_POINTERS *e) {
  std::fprintf(stderr, "fatal exception 0x%08lx\n", e->ExceptionRecord->ExceptionCode);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void end_process_on_crash() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(end_process);
}

}  // namespace testsupport
