#include "catalogue.h"

#include "printable.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace pallemo_hostkit {

namespace {

// The NUL-terminated string at `text` (null gives ""), read no further than kMaxTextBytes + 1
// bytes; false where it has no terminator within kMaxTextBytes.
bool bounded_text(const char *text, std::string &out) {
  out.clear();
  if (!text) return true;
  for (std::size_t i = 0; i <= kMaxTextBytes; ++i) {
    if (text[i] == '\0') return true;
    out += text[i];
  }
  out.clear();
  return false;
}

// Text of 7-bit bytes only reads the same in code page 932 as in UTF-8: copied as it is, with no
// converter needed (a system may lack one). False, with `utf8` cleared, for any other text.
bool ascii_text(const char *text, std::string &utf8) {
  utf8.clear();
  for (const char *p = text; *p; ++p)
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  utf8 = text;
  return true;
}

// The index `f` reads as, where it is one: decimal digits with no sign and no leading zero ("0"
// itself aside), as a host writes an index. An index beyond any catalogue reads as kMaxFunctions.
bool decimal_index(const std::string &f, std::int32_t &index) {
  if (f.empty() || (f.size() > 1 && f[0] == '0')) return false;
  std::int64_t value = 0;
  for (const char c : f) {
    if (c < '0' || c > '9') return false;
    if (value < kMaxFunctions) value = value * 10 + (c - '0');
  }
  index = value < kMaxFunctions ? std::int32_t(value) : kMaxFunctions;
  return true;
}

}  // namespace

bool read_catalogue(const Exports &e, std::vector<CatalogueEntry> &entries, std::string &error) {
  entries.clear();
  const std::int32_t count = e.get_blend_func_count();
  if (count < 0 || count > kMaxFunctions) {
    error = "the module claims " + std::to_string(count) + " blend functions, where a catalogue holds 0 to " +
            std::to_string(kMaxFunctions);
    return false;
  }
  for (std::int32_t i = 0; i < count; ++i) {
    CatalogueEntry entry{i, "", "", ""};
    if (!bounded_text(e.get_blend_func_key(i), entry.key) || !bounded_text(e.get_blend_func_name(i), entry.name_sjis)) {
      error = "blend function " + std::to_string(i) + " has a key or name longer than " +
              std::to_string(kMaxTextBytes) + " bytes";
      entries.clear();
      return false;
    }
    if (!decode_shift_jis(entry.name_sjis.c_str(), entry.name)) entry.name.clear();
    // Every key finds its own function: one that reads as an index finds that index's function
    // (or none), and a key another function has already finds that one.
    std::int32_t as_index = 0;
    if (decimal_index(entry.key, as_index) && as_index != i) {
      error = "blend function " + std::to_string(i) + " has the key \"" + printable(entry.key) +
              "\", which hosts read as " +
              (as_index < count ? "the index of blend function " + std::to_string(as_index) : std::string("an index")) +
              ": a key that is a number must be its own function's index";
      entries.clear();
      return false;
    }
    for (const CatalogueEntry &before : entries)
      if (!entry.key.empty() && before.key == entry.key) {
        error = "blend functions " + std::to_string(before.index) + " and " + std::to_string(i) +
                " have the same key \"" + printable(entry.key) + "\"";
        entries.clear();
        return false;
      }
    entries.push_back(std::move(entry));
  }
  return true;
}

std::int32_t find_blend_func(const std::vector<CatalogueEntry> &entries, const std::string &f) {
  // An index is an index, whatever the keys: read_catalogue refuses a key that would read as
  // another one.
  std::int32_t index = 0;
  if (decimal_index(f, index)) return std::size_t(index) < entries.size() ? index : -1;
  for (const CatalogueEntry &entry : entries)
    if (!entry.key.empty() && f == entry.key) return entry.index;
  return -1;
}

std::string known_keys(const std::vector<CatalogueEntry> &entries) {
  std::string keys;
  for (const CatalogueEntry &entry : entries) {
    if (entry.key.empty()) continue;
    if (!keys.empty()) keys += ", ";
    keys += printable(entry.key);
  }
  return keys;
}

#ifdef _WIN32
bool decode_shift_jis(const char *text, std::string &utf8) {
  if (ascii_text(text, utf8)) return true;
  const int wide = MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (wide <= 0) return false;
  std::wstring w(std::size_t(wide), L'\0');
  MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, text, -1, &w[0], wide);
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  utf8.assign(std::size_t(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &utf8[0], bytes, nullptr, nullptr);
  utf8.resize(std::size_t(bytes) - 1);  // the terminator
  return true;
}
#else
bool decode_shift_jis(const char *text, std::string &utf8) {
  if (ascii_text(text, utf8)) return true;
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == iconv_t(-1)) cd = iconv_open("UTF-8", "SHIFT_JIS");
  if (cd == iconv_t(-1)) return false;
  std::string in(text), out(in.size() * 4 + 4, '\0');
  char *ip = &in[0], *op = &out[0];
  std::size_t il = in.size(), ol = out.size();
  const std::size_t rc = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (rc == std::size_t(-1)) return false;
  out.resize(out.size() - ol);
  utf8 = std::move(out);
  return true;
}
#endif

}  // namespace pallemo_hostkit
