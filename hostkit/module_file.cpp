#include "module_file.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace pallemo_hostkit {
namespace {

// The file's bytes from `offset` on, as far as `size` reaches; fewer where the file ends first.
std::vector<unsigned char> bytes_at(std::FILE *f, std::uint64_t offset, std::size_t size) {
  std::vector<unsigned char> b(size);
  if (offset > std::uint64_t(LONG_MAX) || std::fseek(f, long(offset), SEEK_SET) != 0) return {};
  b.resize(std::fread(b.data(), 1, size, f));
  return b;
}

// An unsigned field of `width` bytes at `at`, in the file's byte order; 0 past the end.
std::uint64_t field(const std::vector<unsigned char> &b, std::size_t at, int width, bool big_endian) {
  if (at + std::size_t(width) > b.size()) return 0;
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    const unsigned char byte = b[at + std::size_t(big_endian ? i : width - 1 - i)];
    v = v << 8 | byte;
  }
  return v;
}

// Whether [offset, offset + size) lies in a file of `file_size` bytes, without overflow.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

std::string cut_short(const char *what, std::uint64_t end, std::uint64_t file_size) {
  return std::string("truncated or damaged module: its ") + what + " reaches byte " + std::to_string(end) +
         " but the file holds " + std::to_string(file_size);
}

// A table of `count` entries of `entry` bytes at `offset`, each entry's (offset, size) of file
// content checked by `extent`.
template <class Extent>
bool check_table(std::FILE *f, std::uint64_t file_size, const char *table, const char *item, std::uint64_t offset,
                 std::uint64_t count, std::uint64_t entry, const Extent &extent, std::string &error) {
  if (!within(offset, count * entry, file_size)) {
    error = cut_short(table, offset + count * entry, file_size);
    return false;
  }
  const std::vector<unsigned char> t = bytes_at(f, offset, std::size_t(count * entry));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t at = 0, size = 0;
    if (!extent(t, std::size_t(i * entry), at, size)) continue;
    if (!within(at, size, file_size)) {
      error = cut_short(item, at + size, file_size);
      return false;
    }
  }
  return true;
}

// ELF, 32- or 64-bit, either byte order: the program and section header tables, every segment's
// file bytes, and every section that occupies file bytes.
bool check_elf(std::FILE *f, std::uint64_t file_size, std::string &error) {
  const std::vector<unsigned char> h = bytes_at(f, 0, 64);
  const bool wide = h.size() > 4 && h[4] == 2, big = h.size() > 5 && h[5] == 2;
  const int word = wide ? 8 : 4;
  if (h.size() < (wide ? 64u : 52u)) {
    error = cut_short("file header", wide ? 64 : 52, file_size);
    return false;
  }
  const std::uint64_t phoff = field(h, wide ? 32 : 28, word, big), shoff = field(h, wide ? 40 : 32, word, big);
  const std::uint64_t phentsize = field(h, wide ? 54 : 42, 2, big), phnum = field(h, wide ? 56 : 44, 2, big);
  const std::uint64_t shentsize = field(h, wide ? 58 : 46, 2, big), shnum = field(h, wide ? 60 : 48, 2, big);
  const auto segment = [&](const std::vector<unsigned char> &t, std::size_t at, std::uint64_t &offset,
                           std::uint64_t &size) {
    offset = field(t, at + (wide ? 8 : 4), word, big);
    size = field(t, at + (wide ? 32 : 16), word, big);
    return size != 0;
  };
  const auto section = [&](const std::vector<unsigned char> &t, std::size_t at, std::uint64_t &offset,
                           std::uint64_t &size) {
    const std::uint64_t type = field(t, at + 4, 4, big);
    offset = field(t, at + (wide ? 24 : 16), word, big);
    size = field(t, at + (wide ? 32 : 20), word, big);
    return type != 8 && size != 0;  // SHT_NOBITS occupies no file bytes
  };
  return check_table(f, file_size, "program header table", "segment", phoff, phnum, phentsize, segment, error) &&
         (shoff == 0 ||
          check_table(f, file_size, "section header table", "section", shoff, shnum, shentsize, section, error));
}

// The COFF symbol table a PE file may carry after its sections (MinGW's do), with the string
// table behind it, whose first four bytes give its size.
bool check_coff_symbols(std::FILE *f, std::uint64_t file_size, const std::vector<unsigned char> &coff,
                        std::string &error) {
  const std::uint64_t table = field(coff, 12, 4, false), symbols = field(coff, 16, 4, false);
  if (table == 0) return true;
  const std::uint64_t strings = table + 18 * symbols;
  if (!within(table, 18 * symbols + 4, file_size)) {
    error = cut_short("symbol table", strings + 4, file_size);
    return false;
  }
  const std::uint64_t strings_size = field(bytes_at(f, strings, 4), 0, 4, false);
  if (!within(strings, strings_size, file_size)) {
    error = cut_short("string table", strings + strings_size, file_size);
    return false;
  }
  return true;
}

// PE: the headers as SizeOfHeaders gives them, the section table, every section's raw data, and
// the COFF symbol table where there is one.
bool check_pe(std::FILE *f, std::uint64_t file_size, std::string &error) {
  const std::vector<unsigned char> dos = bytes_at(f, 0, 64);
  const std::uint64_t pe = field(dos, 60, 4, false);
  const std::vector<unsigned char> coff = bytes_at(f, pe, 24 + 64);
  if (dos.size() < 64 || coff.size() < 24 + 64 || field(coff, 0, 4, false) != 0x4550) {
    error = cut_short("PE header", pe + 24 + 64, file_size);
    return false;
  }
  const std::uint64_t sections = field(coff, 6, 2, false), optional_size = field(coff, 20, 2, false);
  const std::uint64_t headers_size = field(coff, 24 + 60, 4, false);
  if (!within(0, headers_size, file_size)) {
    error = cut_short("headers", headers_size, file_size);
    return false;
  }
  const auto raw_data = [](const std::vector<unsigned char> &t, std::size_t at, std::uint64_t &offset,
                           std::uint64_t &size) {
    size = field(t, at + 16, 4, false);
    offset = field(t, at + 20, 4, false);
    return size != 0;
  };
  return check_table(f, file_size, "section table", "section", pe + 24 + optional_size, sections, 40, raw_data,
                     error) &&
         check_coff_symbols(f, file_size, coff, error);
}

}  // namespace

bool check_module_file(const std::string &path, std::string &error) {
  // A FIFO or a device would block the reads here and the loader's alike, or never end.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    error = std::filesystem::is_directory(status) ? "is a folder, not a module" : "is not a regular file";
    return false;
  }
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return true;  // the loader's own message says why it cannot be opened
  std::uint64_t file_size = 0;
  if (std::fseek(f, 0, SEEK_END) == 0) file_size = std::uint64_t(std::ftell(f));
  const std::vector<unsigned char> magic = bytes_at(f, 0, 4);
  bool ok = true;
  if (magic.size() == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F')
    ok = check_elf(f, file_size, error);
  else if (magic.size() >= 2 && magic[0] == 'M' && magic[1] == 'Z')
    ok = check_pe(f, file_size, error);
  std::fclose(f);
  return ok;
}

}  // namespace pallemo_hostkit
