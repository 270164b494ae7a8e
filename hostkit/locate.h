// Where a host finds the module: one rule for every host.
//   1. the path the host was given for it (pallemo-host's --module), where it was given one;
//   2. else $PALLEMO_MODULE, where it is set and not empty;
//   3. else the module file in the host's own folder (beside the program, the plug-in or the
//      package that loads it);
//   4. else, for an installation that keeps the module elsewhere, the installed one.
// Every one of them is a path: a bare file name is the file in the current folder, never a
// library found on the system's search path (module_path_of).
#ifndef PALLEMO_HOSTKIT_LOCATE_H
#define PALLEMO_HOSTKIT_LOCATE_H

#include <string>

namespace pallemo_hostkit {

// The environment variable that names the module a host loads.
extern const char kModuleVariable[];

// The module a host loads, by the rule above: `given` (empty where the host was given none),
// `folder` (the host's own folder, with its trailing separator) and `installed` (a folder,
// with its trailing separator, taken where the host's folder holds no module; empty for none).
std::string locate_module(const std::string &given, const std::string &folder, const std::string &installed = "");

// Folder, with its trailing separator, of the file that holds the code at `address`: a plug-in's
// own folder, found from one of its functions. "./" where the system does not say.
std::string folder_of(const void *address);

}  // namespace pallemo_hostkit

#endif  // PALLEMO_HOSTKIT_LOCATE_H
