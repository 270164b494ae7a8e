// dlopen side of the module loader.
#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "locate.h"
#include "module_file.h"
#include "module_loader.h"

namespace pallemo_hostkit {

const char kModuleFileName[] = "pallemo.so";

std::string executable_dir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // Without /proc (a chroot, a sandbox), the path the program was started by: relative to the
  // folder it was started in, which a host does not leave before it loads the module.
  const char *started = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
  const std::string s = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : started ? started : "";
  const std::size_t slash = s.rfind('/');
  return slash == std::string::npos ? "./" : s.substr(0, slash + 1);
}

std::string folder_of(const void *address) {
  Dl_info self{};
  if (!dladdr(address, &self) || !self.dli_fname) return "./";
  const std::string file = self.dli_fname;
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? "./" : file.substr(0, slash + 1);
}

std::string module_path_of(const std::string &argument) {
  // dlopen searches the library path for a name without a slash.
  return argument.find('/') == std::string::npos ? "./" + argument : argument;
}

namespace {

// ELF machine numbers with the names people know them by.
const char *machine_name(unsigned machine) {
  switch (machine) {
    case 3: return "32-bit x86";
    case 40: return "32-bit Arm";
    case 62: return "x86-64";
    case 183: return "aarch64";
    case 243: return "RISC-V";
    default: return nullptr;
  }
}

#if defined(__x86_64__)
constexpr unsigned kThisMachine = 62;
#elif defined(__i386__)
constexpr unsigned kThisMachine = 3;
#elif defined(__aarch64__)
constexpr unsigned kThisMachine = 183;
#elif defined(__arm__)
constexpr unsigned kThisMachine = 40;
#elif defined(__riscv)
constexpr unsigned kThisMachine = 243;
#else
constexpr unsigned kThisMachine = 0;  // not told apart: the loader's own message stands
#endif

// Why a file the loader refused is not a module for this program, where its first bytes tell
// more than the loader says (for a module of another machine it says "No such file"); empty
// otherwise.
std::string foreign_module(const std::string &path) {
  unsigned char h[20] = {};
  std::FILE *f = std::fopen(path.c_str(), "rb");
  const std::size_t n = f ? std::fread(h, 1, sizeof h, f) : 0;
  if (f) std::fclose(f);
  if (n >= 2 && h[0] == 'M' && h[1] == 'Z') return "a Windows DLL, not a module for this system";
  if (n < sizeof h || std::memcmp(h, "\x7f" "ELF", 4) != 0 || kThisMachine == 0) return {};
  const unsigned machine = h[5] == 2 ? unsigned(h[18]) << 8 | h[19] : unsigned(h[19]) << 8 | h[18];
  const bool wide = h[4] == 2;
  if (machine == kThisMachine && wide == (sizeof(void *) == 8)) return {};
  const char *name = machine_name(machine);
  return std::string("a module built for ") + (name ? name : "ELF machine " + std::to_string(machine)) +
         (machine == kThisMachine ? (wide ? " (64-bit)" : " (32-bit)") : "") + ", not for this " +
         machine_name(kThisMachine) + " program";
}

}  // namespace

bool Module::open(const std::string &path, std::string &error) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char *why = dlerror();
    error = why ? why : "dlopen failed";
    const std::string foreign = foreign_module(path);
    if (!foreign.empty()) error = foreign;
  }
  return handle_ != nullptr;
}

void Module::close() { dlclose(handle_); }

void *Module::symbol(const char *name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

}  // namespace pallemo_hostkit
