#include "vips_files.h"

#include <dlfcn.h>

#include <cctype>

#include "module_loader.h"

namespace pallemo_host {
namespace {

struct FormatInfo {
  Format format;
  const char *name;
  const char *words[3];       // for --format, the first its extension too
  const char *extensions[3];  // of an output's name
};

const FormatInfo kFormats[] = {
    {Format::png, "PNG", {"png"}, {".png"}},
    {Format::jpeg, "JPEG", {"jpeg", "jpg"}, {".jpg", ".jpeg", ".jpe"}},
    {Format::tiff, "TIFF", {"tiff", "tif"}, {".tif", ".tiff"}},
    {Format::webp, "WebP", {"webp"}, {".webp"}},
    {Format::heif, "HEIF", {"heif", "heic"}, {".heic", ".heif"}},
    {Format::avif, "AVIF", {"avif"}, {".avif"}},
    {Format::jxl, "JPEG XL", {"jxl"}, {".jxl"}},
};

std::string lower(std::string s) {
  for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ends_with(const std::string &s, const std::string &end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

Format format_of_name(const std::string &path) {
  const std::string name = lower(path);
  for (const FormatInfo &f : kFormats)
    for (const char *e : f.extensions)
      if (e && ends_with(name, e)) return f.format;
  return Format::png;
}

bool format_by_word(const std::string &word, Format &format) {
  const std::string w = lower(word);
  for (const FormatInfo &f : kFormats)
    for (const char *n : f.words)
      if (n && w == n) return format = f.format, true;
  return false;
}

const char *format_name(Format format) {
  for (const FormatInfo &f : kFormats)
    if (f.format == format) return f.name;
  return "?";
}

namespace {
const VipsFormats *loaded = nullptr;
}  // namespace

void shut_down_vips() {
  if (loaded) loaded->shut_down();
  loaded = nullptr;
}

const VipsFormats *vips_formats(std::string &error) {
#ifdef PALLEMO_HOST_VIPS
  // Loaded once and kept: libvips's threads live until shut_down_vips().
  static std::string why;
  static const VipsFormats *const formats = [] {
    const std::string file = pallemo_hostkit::executable_dir() + "pallemo-host-vips.so";
    void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char *reason = dlerror();
      why = "JPEG, TIFF, WebP and the other formats but PNG need " + file + ", which cannot be loaded (" +
            (reason ? reason : "dlopen failed") + ")";
      return static_cast<const VipsFormats *>(nullptr);
    }
    const auto entry = reinterpret_cast<const VipsFormats *(*)()>(dlsym(handle, PALLEMO_HOST_VIPS_ENTRY));
    if (!entry) why = file + " has no entry point " PALLEMO_HOST_VIPS_ENTRY;
    return entry ? entry() : nullptr;
  }();
  if (!formats) error = why;
  loaded = formats;
  return formats;
#else
  error = "this pallemo-host reads and writes PNG only: it was built without libvips";
  return nullptr;
#endif
}

}  // namespace pallemo_host
