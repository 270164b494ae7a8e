// The DLL as the Windows loader sees it: its export table read from the loaded image, its
// imports, its entry point, unloading and reloading, and its version resource.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_api.h"

namespace {

using testsupport::module_path;

// The module's image in this process, held for the test's duration.
class Image {
 public:
  Image() : module_(LoadLibraryA(module_path().c_str())) {}
  ~Image() {
    if (module_) FreeLibrary(module_);
  }
  HMODULE handle() const { return module_; }
  const std::uint8_t *base() const { return reinterpret_cast<const std::uint8_t *>(module_); }
  const IMAGE_NT_HEADERS *headers() const {
    return reinterpret_cast<const IMAGE_NT_HEADERS *>(
        base() + reinterpret_cast<const IMAGE_DOS_HEADER *>(base())->e_lfanew);
  }
  template <class T>
  const T *at(DWORD rva) const { return reinterpret_cast<const T *>(base() + rva); }
  const IMAGE_DATA_DIRECTORY &directory(int entry) const {
    return headers()->OptionalHeader.DataDirectory[entry];
  }

 private:
  HMODULE module_;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

TEST(LoaderView, ExportTableHasFiveNamesAtOrdinalsOneToFive) {
  Image image;
  ASSERT_NE(image.handle(), nullptr);
  const IMAGE_DATA_DIRECTORY &dir = image.directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(dir.VirtualAddress, 0u);
  const auto *exports = image.at<IMAGE_EXPORT_DIRECTORY>(dir.VirtualAddress);
  EXPECT_EQ(exports->Base, 1u);
  EXPECT_EQ(exports->NumberOfFunctions, 5u);
  ASSERT_EQ(exports->NumberOfNames, 5u);

  const auto *names = image.at<DWORD>(exports->AddressOfNames);
  const auto *ordinals = image.at<WORD>(exports->AddressOfNameOrdinals);
  const auto *functions = image.at<DWORD>(exports->AddressOfFunctions);
  std::map<std::string, DWORD> found;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i)
    found[image.at<char>(names[i])] = ordinals[i] + exports->Base;
  const std::map<std::string, DWORD> expected = {{"get_blend_func_count", 1}, {"get_blend_func_key", 2},
                                                 {"get_blend_func_name", 3},  {"blend", 4},
                                                 {"merge", 5}};
  EXPECT_EQ(found, expected);

  for (const auto &e : expected) {
    SCOPED_TRACE(e.first);
    const FARPROC by_name = GetProcAddress(image.handle(), e.first.c_str());
    const FARPROC by_ordinal = GetProcAddress(image.handle(), MAKEINTRESOURCEA(e.second));
    ASSERT_NE(by_name, nullptr);
    EXPECT_EQ(by_name, by_ordinal);
    EXPECT_EQ(reinterpret_cast<const std::uint8_t *>(by_name),
              image.base() + functions[e.second - exports->Base]);
  }
  EXPECT_EQ(GetProcAddress(image.handle(), MAKEINTRESOURCEA(6)), nullptr);
  for (const char *decorated : {"blend@32", "_blend", "_blend@32", "merge@44", "_merge",
                                "get_blend_func_key@4", "DllMain", "DllMain@12", "_DllMain@12"}) {
    EXPECT_EQ(GetProcAddress(image.handle(), decorated), nullptr) << decorated;
  }
}

// No import at all, not even KERNEL32.dll: the import directory, where the linker leaves one,
// holds nothing but its all-zero terminating descriptor, and there are no delay-load imports, no
// bound imports and no import address table in the image as loaded.
TEST(LoaderView, ImportsNothing) {
  Image image;
  ASSERT_NE(image.handle(), nullptr);
  for (int entry : {IMAGE_DIRECTORY_ENTRY_IAT, IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT, IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT}) {
    SCOPED_TRACE(testing::Message() << "data directory " << entry);
    EXPECT_EQ(image.directory(entry).VirtualAddress, 0u);
    EXPECT_EQ(image.directory(entry).Size, 0u);
  }
  const IMAGE_DATA_DIRECTORY &dir = image.directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  if (dir.VirtualAddress == 0) return;
  ASSERT_GE(dir.Size, sizeof(IMAGE_IMPORT_DESCRIPTOR));
  const auto *first = image.at<IMAGE_IMPORT_DESCRIPTOR>(dir.VirtualAddress);
  EXPECT_EQ(first->Name, 0u) << "imports from " << (first->Name ? lower(image.at<char>(first->Name)) : "");
  EXPECT_EQ(first->FirstThunk, 0u);
  EXPECT_EQ(first->OriginalFirstThunk, 0u);
}

TEST(LoaderView, EntryPointAnswersTrueForEveryReason) {
  Image image;
  ASSERT_NE(image.handle(), nullptr);
  const DWORD entry_rva = image.headers()->OptionalHeader.AddressOfEntryPoint;
  ASSERT_NE(entry_rva, 0u);
  using Entry = BOOL(WINAPI *)(HINSTANCE, DWORD, LPVOID);
  const auto entry = reinterpret_cast<Entry>(const_cast<std::uint8_t *>(image.base()) + entry_rva);
  for (DWORD reason : {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH}) {
    EXPECT_EQ(entry(image.handle(), reason, nullptr), TRUE) << "reason " << reason;
  }
  // Threads started and ended while the module is loaded reach the entry point too.
  std::thread([] { EXPECT_EQ(testsupport::host().get_blend_func_count(), 2); }).join();
}

TEST(LoaderView, UnloadAndReload) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    pallemo_hostkit::Module module;
    std::string error;
    ASSERT_TRUE(module.load(module_path(), error)) << error;
    EXPECT_EQ(module.exports().get_blend_func_count(), 2);
    std::uint8_t canvas = 200;
    const std::uint8_t layer = 0, alpha = 255;
    module.exports().blend(&canvas, &layer, &alpha, 1, 0, 1, 1, 1);
    EXPECT_EQ(canvas, 0);
    module.unload();
  }
}

std::string version_string(const std::vector<char> &info, const char *name) {
  void *value = nullptr;
  UINT size = 0;
  const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueA(info.data(), key.c_str(), &value, &size) || size == 0) return "(missing)";
  return static_cast<const char *>(value);
}

TEST(LoaderView, VersionResourceSaysWhatTheFileIs) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(module_path().c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(module_path().c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT fixed_size = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &fixed_size));
  ASSERT_GE(fixed_size, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, DWORD(PALLEMO_VERSION_MAJOR << 16 | PALLEMO_VERSION_MINOR));
  EXPECT_EQ(fixed->dwFileVersionLS, DWORD(PALLEMO_VERSION_PATCH << 16));
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwFileType, DWORD(VFT_DLL));

  EXPECT_EQ(version_string(info, "ProductName"), "pallemo");
  EXPECT_EQ(version_string(info, "FileVersion"), PALLEMO_VERSION);
  EXPECT_EQ(version_string(info, "ProductVersion"), PALLEMO_VERSION);
  EXPECT_EQ(version_string(info, "OriginalFilename"), "pallemo.dll");
  EXPECT_NE(version_string(info, "FileDescription").find("niti"), std::string::npos);
}

}  // namespace
