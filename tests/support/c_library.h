/* The plain C hosts' one way of loading a library by path and finding its functions by name,
 * on Windows and POSIX alike, and the folder of the running program (with its separator). */
#ifndef PALLEMO_TESTS_C_LIBRARY_H
#define PALLEMO_TESTS_C_LIBRARY_H

#include <string.h>

/* Any function pointer; each function found is cast to its own type. */
typedef void (*any_fn)(void);

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#define C_LIBRARY_SUFFIX ".dll"
#define C_LIBRARY_SEPARATOR '\\'
typedef HMODULE library_t;
static library_t open_library(const char *path) { return LoadLibraryA(path); }
static any_fn find(library_t m, const char *name) { return (any_fn)GetProcAddress(m, name); }
static void close_library(library_t m) { FreeLibrary(m); }
static void program_folder(char *path, size_t size) {
  DWORD n = GetModuleFileNameA(NULL, path, (DWORD)size);
  char *slash = strrchr(path, '\\');
  if (n == 0 || n >= size || !slash) path[0] = '\0';
  else slash[1] = '\0';
}
#else
#include <dlfcn.h>
#include <unistd.h>
#define C_LIBRARY_SUFFIX ".so"
#define C_LIBRARY_SEPARATOR '/'
typedef void *library_t;
static library_t open_library(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static any_fn find(library_t m, const char *name) {
  void *p = dlsym(m, name);
  any_fn f;
  memcpy(&f, &p, sizeof f); /* dlsym's object pointer is the function's address */
  return f;
}
static void close_library(library_t m) { dlclose(m); }
static void program_folder(char *path, size_t size) {
  ssize_t n = readlink("/proc/self/exe", path, size - 1);
  char *slash;
  path[n > 0 ? n : 0] = '\0';
  slash = strrchr(path, '/');
  if (!slash) path[0] = '\0';
  else slash[1] = '\0';
}
#endif

#endif /* PALLEMO_TESTS_C_LIBRARY_H */
