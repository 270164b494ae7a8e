// The host kit's catalogue and module location: a catalogue beyond its bounds, or with a key
// that would not find its own function, is refused at load with a message (at once, not after
// reading two billion entries), a key's bytes are shown escaped, a function is found by key or
// index, and the module is found by one rule.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue.h"
#include "locate.h"
#include "module_loader.h"
#include "printable.h"

namespace {

// A module of tests/hostkit/odd_module.cpp, by its name without the suffix.
std::string odd_module(const char *name) { return pallemo_hostkit::executable_dir() + name + PALLEMO_MODULE_SUFFIX; }

void set_variable(const char *name, const char *value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

TEST(Catalogue, TheModuleReadsAsItsTwoFunctions) {
  pallemo_hostkit::Module m;
  std::string error;
  ASSERT_TRUE(m.load(pallemo_hostkit::executable_dir() + pallemo_hostkit::kModuleFileName, error)) << error;
  ASSERT_EQ(m.catalogue().size(), 2u);
  EXPECT_EQ(m.catalogue()[0].key, "niti");
  EXPECT_EQ(m.catalogue()[1].key, "gray");
  EXPECT_EQ(m.catalogue()[1].name_sjis, "\x83\x4F\x83\x8C\x81\x5B\x83\x58\x83\x50\x81\x5B\x83\x8B\x89\xBB");
  // Decoded where the system converts code page 932 (an emulated cross build's C library may
  // lack the converter); where it does not, the name is empty beside its bytes, as promised.
  std::string probe;
  if (pallemo_hostkit::decode_shift_jis("\x83\x4F", probe))
    EXPECT_EQ(m.catalogue()[0].name, "二値化（修正版）");
  else
    EXPECT_EQ(m.catalogue()[0].name, "");
  const struct {
    const char *f;
    int index;
  } finds[] = {{"niti", 0}, {"gray", 1}, {"0", 0}, {"1", 1}, {"2", -1}, {"-1", -1}, {"Gray", -1}, {"", -1}, {"01", -1}};
  for (const auto &f : finds) EXPECT_EQ(pallemo_hostkit::find_blend_func(m.catalogue(), f.f), f.index) << f.f;
  EXPECT_EQ(pallemo_hostkit::known_keys(m.catalogue()), "niti, gray");
}

TEST(Catalogue, CatalogueBeyondItsBoundsIsRefusedAtLoad) {
  const struct {
    const char *file, *says;
  } odd[] = {
      {"odd_huge_count", "claims 2147483647 blend functions, where a catalogue holds 0 to 64"},
      {"odd_negative_count", "claims -1 blend functions"},
      {"odd_endless_key", "blend function 0 has a key or name longer than 256 bytes"},
      {"odd_digit_keys", "blend function 0 has the key \"1\", which hosts read as the index of blend function 1"},
  };
  for (const auto &o : odd) {
    SCOPED_TRACE(o.file);
    pallemo_hostkit::Module m;
    std::string error;
    EXPECT_FALSE(m.load(odd_module(o.file), error));
    EXPECT_NE(error.find(o.says), std::string::npos) << error;
    EXPECT_FALSE(m.loaded());
    EXPECT_TRUE(m.catalogue().empty());
  }
}

TEST(Catalogue, KeysAndNamesAreShownEscaped) {
  pallemo_hostkit::Module m;
  std::string error;
  ASSERT_TRUE(m.load(odd_module("odd_terminal_key"), error)) << error;
  ASSERT_EQ(m.catalogue().size(), 1u);
  // The raw bytes are kept (a host may need them exactly); what is shown has no control byte.
  EXPECT_EQ(m.catalogue()[0].key, "\x1b[31mred\x1b[2J\r");
  EXPECT_EQ(pallemo_hostkit::known_keys(m.catalogue()), "\\x1B[31mred\\x1B[2J\\x0D");
  EXPECT_EQ(pallemo_hostkit::printable(m.catalogue()[0].name), "two\\nlines");
}

// A name of NULL reads as "", a key that is not ASCII is kept and shown escaped where it is not
// UTF-8, and a name that does not decode from Shift_JIS is empty beside its bytes.
TEST(Catalogue, NamesOfNullAndKeysOfOtherEncodingsLoad) {
  pallemo_hostkit::Module null_name, sjis;
  std::string error;
  ASSERT_TRUE(null_name.load(odd_module("odd_null_name"), error)) << error;
  ASSERT_EQ(null_name.catalogue().size(), 1u);
  EXPECT_EQ(null_name.catalogue()[0].name, "");
  EXPECT_EQ(null_name.catalogue()[0].name_sjis, "");
  ASSERT_TRUE(sjis.load(odd_module("odd_sjis_key"), error)) << error;
  ASSERT_EQ(sjis.catalogue().size(), 2u);
  EXPECT_EQ(sjis.catalogue()[0].key, "\x83\x4F\x83\x8C");
  EXPECT_EQ(pallemo_hostkit::printable(sjis.catalogue()[0].key), "\\x83O\\x83\\x8C");
  EXPECT_EQ(sjis.catalogue()[1].name, "");
  EXPECT_EQ(sjis.catalogue()[1].name_sjis, "\x83");
  EXPECT_EQ(pallemo_hostkit::find_blend_func(sjis.catalogue(), "gray"), 1);
}

// Catalogues made up in the test, read through the exports a module would give.
struct MadeUp {
  static std::vector<const char *> keys;
  static std::int32_t count() { return std::int32_t(keys.size()); }
  static const char *key(std::int32_t i) { return keys[std::size_t(i)]; }
  static const char *name(std::int32_t) { return ""; }
};
std::vector<const char *> MadeUp::keys;

// An index is an index: a key that reads as a number is taken only where it is its own
// function's index, so that every key finds its own function and every index its own.
TEST(Catalogue, EveryKeyFindsItsOwnFunction) {
  const struct {
    std::vector<const char *> keys;
    const char *says;  // nullptr: read
  } made[] = {
      {{"1", "0"}, "blend function 0 has the key \"1\", which hosts read as the index of blend function 1: a key "
                   "that is a number must be its own function's index"},
      {{"niti", "0"}, "blend function 1 has the key \"0\", which hosts read as the index of blend function 0"},
      {{"7", "gray"}, "blend function 0 has the key \"7\", which hosts read as an index: "},
      {{"niti", "99999999999999999999"}, "blend function 1 has the key \"99999999999999999999\", which hosts read as an index"},
      {{"gray", "gray"}, "blend functions 0 and 1 have the same key \"gray\""},
      {{"0", "1"}, nullptr},              // each its own index
      {{"01", "+1", " 1", "1.0"}, nullptr},  // not as a host writes an index: keys
      {{"", ""}, nullptr},                // no key at all is no key twice
  };
  pallemo_hostkit::Exports e;
  e.get_blend_func_count = MadeUp::count;
  e.get_blend_func_key = MadeUp::key;
  e.get_blend_func_name = MadeUp::name;
  for (const auto &m : made) {
    MadeUp::keys = m.keys;
    SCOPED_TRACE(std::string(m.keys[0]) + ", " + m.keys[1]);
    std::vector<pallemo_hostkit::CatalogueEntry> entries;
    std::string error;
    if (m.says) {
      EXPECT_FALSE(pallemo_hostkit::read_catalogue(e, entries, error));
      EXPECT_NE(error.find(m.says), std::string::npos) << error;
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_TRUE(pallemo_hostkit::read_catalogue(e, entries, error)) << error;
    for (std::int32_t i = 0; i < MadeUp::count(); ++i) {
      EXPECT_EQ(pallemo_hostkit::find_blend_func(entries, std::to_string(i)), i);
      if (*m.keys[std::size_t(i)]) {
        EXPECT_EQ(pallemo_hostkit::find_blend_func(entries, m.keys[std::size_t(i)]), i);
      }
    }
  }
  MadeUp::keys = {"01", "gray"};
  std::vector<pallemo_hostkit::CatalogueEntry> entries;
  std::string error;
  ASSERT_TRUE(pallemo_hostkit::read_catalogue(e, entries, error)) << error;
  const struct {
    const char *f;
    int index;
  } finds[] = {{"01", 0}, {"0", 0}, {"1", 1}, {"2", -1}, {"64", -1}, {"4294967296", -1}, {"", -1}};
  for (const auto &f : finds) EXPECT_EQ(pallemo_hostkit::find_blend_func(entries, f.f), f.index) << f.f;
}

// setenv/unsetenv for one test, put back as it was.
class ModuleVariable : public testing::Test {
 protected:
  void SetUp() override {
    const char *v = std::getenv(pallemo_hostkit::kModuleVariable);
    had_ = v != nullptr;
    if (v) old_ = v;
  }
  void TearDown() override { set_variable(pallemo_hostkit::kModuleVariable, had_ ? old_.c_str() : nullptr); }
  bool had_ = false;
  std::string old_;
};

TEST_F(ModuleVariable, OneRuleFindsTheModule) {
  const std::string here = pallemo_hostkit::executable_dir(), module = pallemo_hostkit::kModuleFileName;
  set_variable(pallemo_hostkit::kModuleVariable, nullptr);
  EXPECT_EQ(pallemo_hostkit::locate_module("", here), here + module);
  EXPECT_EQ(pallemo_hostkit::locate_module("given.so", here), "given.so");
  // An installed module is taken only where the host's folder holds none.
  EXPECT_EQ(pallemo_hostkit::locate_module("", here, "/nowhere/"), here + module);
  EXPECT_EQ(pallemo_hostkit::locate_module("", "/nowhere/", "/installed/"), "/installed/" + module);
  set_variable(pallemo_hostkit::kModuleVariable, "");
  EXPECT_EQ(pallemo_hostkit::locate_module("", here), here + module);
  set_variable(pallemo_hostkit::kModuleVariable, "chosen.so");
  EXPECT_EQ(pallemo_hostkit::locate_module("", here, "/installed/"), "chosen.so");
  EXPECT_EQ(pallemo_hostkit::locate_module("given.so", here), "given.so");
}

TEST(Locate, APluginsFolderIsFoundFromItsOwnCode) {
  // The module stands in for a plug-in here: its folder, found from its code, is the one it
  // was loaded from.
  pallemo_hostkit::Module m;
  std::string error;
  ASSERT_TRUE(m.load(pallemo_hostkit::executable_dir() + pallemo_hostkit::kModuleFileName, error)) << error;
  EXPECT_EQ(pallemo_hostkit::folder_of(m.symbol("blend")), pallemo_hostkit::executable_dir());
}

}  // namespace
