// What the loader is handed: a module argument made a path, and a file that holds everything its
// headers claim. A system loader maps a truncated module all the same and the process dies of a
// bus error at its first touch of the missing pages; this check turns that into an error.
#ifndef PALLEMO_HOSTKIT_MODULE_FILE_H
#define PALLEMO_HOSTKIT_MODULE_FILE_H

#include <string>

namespace pallemo_hostkit {

// A module argument is always a path: a bare file name means the file in the current folder,
// never a library found on the system's search path.
std::string module_path_of(const std::string &argument);

// Checks that the ELF or PE file at `path` holds every segment and section its headers place in
// it (and its header tables themselves). A file of neither kind passes: the loader says what it
// is not. On failure returns false with a reason (the path not included).
bool check_module_file(const std::string &path, std::string &error);

}  // namespace pallemo_hostkit

#endif  // PALLEMO_HOSTKIT_MODULE_FILE_H
