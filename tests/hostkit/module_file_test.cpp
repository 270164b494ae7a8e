// The module loader on files that are not whole modules, and on module arguments that are bare
// names: every prefix of the real module fails with a reason instead of crashing the process,
// a module that lacks any one of the five exports is refused naming it, and a bare name is a
// file in the current folder, never a library from the search path.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "module_file.h"
#include "module_loader.h"

namespace {

namespace fs = std::filesystem;

std::vector<char> module_bytes() {
  std::ifstream in(pallemo_hostkit::executable_dir() + pallemo_hostkit::kModuleFileName, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ModuleFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           (std::string("pallemo-loader-") + testing::UnitTest::GetInstance()->current_test_info()->name());
#ifndef _WIN32
    dir_ += "-" + std::to_string(::getpid());  // another build's tests may run at the same time
#endif
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(dir_);
  }
  std::string write(const std::string &name, const std::vector<char> &bytes, std::size_t size) const {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(size));
    return p.string();
  }
  fs::path dir_;
};

// Prefixes of the module from a few hundred bytes to all but its last byte: each is refused
// before the system loader sees it, with the reason, and the whole file loads.
TEST_F(ModuleFile, EveryTruncationIsRefused) {
  const std::vector<char> whole = module_bytes();
  ASSERT_GT(whole.size(), 4096u);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 100; n < whole.size(); n += n < 2000 ? 97 : 1499) sizes.push_back(n);
  sizes.push_back(whole.size() - 1);
  for (std::size_t n : sizes) {
    SCOPED_TRACE(testing::Message() << n << " of " << whole.size() << " bytes");
    const std::string cut = write("cut", whole, n);
    std::string error;
    EXPECT_FALSE(pallemo_hostkit::check_module_file(cut, error));
    EXPECT_NE(error.find("truncated"), std::string::npos) << error;
    pallemo_hostkit::Module m;
    EXPECT_FALSE(m.load(cut, error));
    EXPECT_NE(error.find("truncated"), std::string::npos) << error;
  }
  std::string error;
  EXPECT_TRUE(pallemo_hostkit::check_module_file(write("whole", whole, whole.size()), error)) << error;
  pallemo_hostkit::Module m;
  EXPECT_TRUE(m.load((dir_ / "whole").string(), error)) << error;
}

// A module with four of the five exports, whichever one it lacks (the last one looked up among
// them): refused, naming the missing export, and nothing of it kept.
TEST_F(ModuleFile, AModuleLackingAnyOneExportIsRefused) {
  for (const char *missing : {"get_blend_func_count", "get_blend_func_key", "get_blend_func_name", "blend", "merge"}) {
    SCOPED_TRACE(missing);
    const std::string path = pallemo_hostkit::executable_dir() + "pallemo_without_" + missing + PALLEMO_MODULE_SUFFIX;
    ASSERT_TRUE(fs::exists(path)) << path;
    pallemo_hostkit::Module m;
    std::string error;
    EXPECT_FALSE(m.load(path, error));
    EXPECT_NE(error.find(std::string("no export named ") + missing), std::string::npos) << error;
    EXPECT_FALSE(m.loaded());
    const pallemo_hostkit::Exports &e = m.exports();
    EXPECT_TRUE(!e.get_blend_func_count && !e.get_blend_func_key && !e.get_blend_func_name && !e.blend && !e.merge);
  }
}

// A file that is no module at all is left to the system loader, which refuses it.
TEST_F(ModuleFile, OtherFilesAreLeftToTheSystemLoader) {
  const std::vector<char> text{'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'u', 'l', 'e'};
  const std::string path = write("text", text, text.size());
  std::string error;
  EXPECT_TRUE(pallemo_hostkit::check_module_file(path, error)) << error;
  pallemo_hostkit::Module m;
  EXPECT_FALSE(m.load(path, error));
  EXPECT_FALSE(error.empty());
}

// What is not a regular file is refused at once: a FIFO would block every read of it.
TEST_F(ModuleFile, FoldersAndFifosAreRefusedWithoutBlocking) {
  std::vector<std::string> paths = {dir_.string()};
#ifndef _WIN32
  const std::string fifo = (dir_ / "fifo.so").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  paths.push_back(fifo);
#endif
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    pallemo_hostkit::Module m;
    std::string error;
    EXPECT_FALSE(m.load(path, error));
    EXPECT_TRUE(error.find("folder") != std::string::npos || error.find("not a regular file") != std::string::npos)
        << error;
  }
}

// A bare file name is the file in the current folder, even where the search path has none.
TEST_F(ModuleFile, BareNameMeansTheCurrentFolder) {
  const std::vector<char> whole = module_bytes();
  write(pallemo_hostkit::kModuleFileName, whole, whole.size());
  fs::current_path(dir_);
  pallemo_hostkit::Module m;
  std::string error;
  EXPECT_TRUE(m.load(pallemo_hostkit::kModuleFileName, error)) << error;
  m.unload();
  // A library every process has on the search path: not looked for there.
#ifdef _WIN32
  const char *system_library = "kernel32.dll";
#else
  const char *system_library = "libc.so.6";
#endif
  EXPECT_FALSE(m.load(system_library, error));
  EXPECT_EQ(error.find("no export named"), std::string::npos) << error;
}

}  // namespace
