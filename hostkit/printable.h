// Names and keys made safe to show: what a host prints of a file name or of a module's strings.
#ifndef PALLEMO_HOSTKIT_PRINTABLE_H
#define PALLEMO_HOSTKIT_PRINTABLE_H

#include <string>

namespace pallemo_hostkit {

// `text` with its control characters (C0, DEL, and C1 in UTF-8) and any byte outside well-formed
// UTF-8 written as \n, \t or \xNN, so that a file name cannot move the cursor, recolour the
// terminal or break a one-line message.
std::string printable(const std::string &text);

}  // namespace pallemo_hostkit

#endif  // PALLEMO_HOSTKIT_PRINTABLE_H
