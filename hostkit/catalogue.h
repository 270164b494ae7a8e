// The module's catalogue as a host reads it: each blend function's index, key and display name,
// the name decoded from Shift_JIS, and a blend function found by key or index.
#ifndef PALLEMO_HOSTKIT_CATALOGUE_H
#define PALLEMO_HOSTKIT_CATALOGUE_H

#include <cstdint>
#include <string>
#include <vector>

#include "module_loader.h"

namespace pallemo_hostkit {

struct CatalogueEntry {
  std::int32_t index;
  std::string key;        // empty where the module gives no key
  std::string name;       // the display name as UTF-8; empty where it does not decode
  std::string name_sjis;  // the display name's own Shift_JIS bytes
};

// Every entry, in catalogue order.
std::vector<CatalogueEntry> read_catalogue(const Exports &e);

// The catalogue index of the blend function `f` names, a key or a decimal index, or -1.
std::int32_t find_blend_func(const Exports &e, const std::string &f);

// Shift_JIS text (code page 932) as UTF-8; false where it does not convert.
bool decode_shift_jis(const char *text, std::string &utf8);

}  // namespace pallemo_hostkit

#endif  // PALLEMO_HOSTKIT_CATALOGUE_H
