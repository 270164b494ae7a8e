// LoadLibrary side of the module loader.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "locate.h"
#include "module_file.h"
#include "module_loader.h"

namespace pallemo_hostkit {

const char kModuleFileName[] = "pallemo.dll";

std::string executable_dir() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A path too long for the buffer is cut short and returns the buffer size, so n == MAX_PATH
  // counts as failure.
  if (n == 0 || n == MAX_PATH) return ".\\";
  const std::string s(path, n);
  // The + 1 keeps the separator: "C:\host\app.exe" gives "C:\host\".
  return s.substr(0, s.find_last_of("\\/") + 1);
}

std::string folder_of(const void *address) {
  HMODULE self = nullptr;
  // The address may lie anywhere inside the module, and the reference count stays unchanged, so no
  // FreeLibrary is owed for `self`.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(address), &self))
    return ".\\";
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return ".\\";
  const std::string s(path, n);
  return s.substr(0, s.find_last_of("\\/") + 1);
}

std::string module_path_of(const std::string &argument) {
  // LoadLibrary searches its folders for any path that is not absolute: make it absolute.
  char full[MAX_PATH];
  const DWORD n = GetFullPathNameA(argument.c_str(), MAX_PATH, full, nullptr);
  // For a buffer too small, n is the size needed, hence >=; the argument then goes back unchanged.
  return n == 0 || n >= MAX_PATH ? argument : std::string(full, n);
}

bool Module::open(const std::string &path, std::string &error) {
  // LoadLibrary adds ".dll" to a file name without an extension; a trailing dot asks for the
  // name exactly as given.
  const std::size_t name = path.find_last_of("\\/") + 1;
  // Searching from `name` ignores dots in folders: "C:\v1.2\pallemo" still gets its trailing dot.
  // Without a separator, npos + 1 wraps to 0 and the whole path is searched.
  const bool bare = path.find('.', name) == std::string::npos;
  handle_ = LoadLibraryA((bare ? path + "." : path).c_str());
  if (!handle_) {
    // Read first, since later calls may overwrite the thread's last error.
    const DWORD code = GetLastError();
    char text[256] = "";
    // Inserts stay unexpanded because no arguments are passed; if this fails, `text` stays empty
    // and only the number is reported.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string why(text);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    error = "LoadLibrary failed with error " + std::to_string(code) + (why.empty() ? "" : ": " + why);
  }
  return handle_ != nullptr;
}

// unload() calls this only with a non-null handle, and clears handle_ afterwards.
void Module::close() { FreeLibrary(static_cast<HMODULE>(handle_)); }

void *Module::symbol(const char *name) const {
  return handle_ ? reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle_), name))
                 : nullptr;
}

}  // namespace pallemo_hostkit
