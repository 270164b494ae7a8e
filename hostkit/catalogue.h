// The module's catalogue as a host reads it: each blend function's index, key and display name,
// the name decoded from Shift_JIS, and a blend function found by key or index. The catalogue is
// bounded: a module that claims more functions, or longer strings, than any module has is
// refused with a message instead of being read.
#ifndef PALLEMO_HOSTKIT_CATALOGUE_H
#define PALLEMO_HOSTKIT_CATALOGUE_H

#include <cstdint>
#include <string>
#include <vector>

#include "exports.h"

namespace pallemo_hostkit {

// The most blend functions a catalogue may hold (the module has two), and the longest key or
// display name, in bytes before its terminator.
constexpr std::int32_t kMaxFunctions = 64;
constexpr std::size_t kMaxTextBytes = 256;

struct CatalogueEntry {
  std::int32_t index;
  std::string key;        // empty where the module gives no key
  std::string name;       // the display name as UTF-8; empty where it does not decode
  std::string name_sjis;  // the display name's own Shift_JIS bytes
};

// Every entry, in catalogue order, into `entries`. False, with the reason in `error`, for a
// count below 0 or above kMaxFunctions, a key or name longer than kMaxTextBytes, or a key that
// would not find its own function: one that reads as an index other than its own (see
// find_blend_func), or the key of a function before it.
bool read_catalogue(const Exports &e, std::vector<CatalogueEntry> &entries, std::string &error);

// The catalogue index of the blend function `f` names, or -1. Decimal digits without a sign or
// a leading zero ("0", "1", "12") are an index, never a key; anything else is a key.
std::int32_t find_blend_func(const std::vector<CatalogueEntry> &entries, const std::string &f);

// The keys of `entries`, made printable and joined by ", ": what a host lists as the known ones.
std::string known_keys(const std::vector<CatalogueEntry> &entries);

// Shift_JIS text (code page 932) as UTF-8; false where it does not convert.
bool decode_shift_jis(const char *text, std::string &utf8);

}  // namespace pallemo_hostkit

#endif  // PALLEMO_HOSTKIT_CATALOGUE_H
