// Text that pallemo-host prints about names it was given.
#ifndef PALLEMO_HOST_MESSAGES_H
#define PALLEMO_HOST_MESSAGES_H

#include <string>

namespace pallemo_host {

// `text` with its control characters (C0, DEL, and C1 in UTF-8) and any byte outside well-formed
// UTF-8 written as \n, \t or \xNN, so that a file name cannot move the cursor, recolour the
// terminal or break a one-line message.
std::string printable(const std::string &text);

}  // namespace pallemo_host

#endif  // PALLEMO_HOST_MESSAGES_H
