// The catalogue as a host reads it through the three query exports.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "host_api.h"

namespace {

using testsupport::host;

struct Row {
  int index;
  const char *key;
  // Display name in Shift_JIS, with its terminator.
  unsigned char name[17];
};

const Row kRows[] = {
    {0, "niti", {0x93, 0xF1, 0x92, 0x6C, 0x89, 0xBB, 0x81, 0x69, 0x8F, 0x43, 0x90, 0xB3, 0x94, 0xC5,
                 0x81, 0x6A, 0x00}},
    {1, "gray", {0x83, 0x4F, 0x83, 0x8C, 0x81, 0x5B, 0x83, 0x58, 0x83, 0x50, 0x81, 0x5B, 0x83, 0x8B,
                 0x89, 0xBB, 0x00}},
};

TEST(Catalogue, CountIsTwoOnEveryCall) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(host().get_blend_func_count(), 2);
}

TEST(Catalogue, RowsHaveTheirKeysAndShiftJisNames) {
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.key);
    const char *key = host().get_blend_func_key(row.index);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, row.key);

    const char *name = host().get_blend_func_name(row.index);
    ASSERT_NE(name, nullptr);
    // 16 bytes of 8 double-byte characters, then the terminator.
    EXPECT_EQ(std::strlen(name), 16u);
    EXPECT_EQ(std::memcmp(name, row.name, sizeof row.name), 0);
  }
}

TEST(Catalogue, IndicesOutsideGiveNullKeyAndEmptyName) {
  for (int index : {2, 3, -1, -2, 1000, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(host().get_blend_func_key(index), nullptr);
    const char *name = host().get_blend_func_name(index);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name[0], '\0');
  }
}

TEST(Catalogue, AnswersAreStablePointers) {
  for (int index : {0, 1, 2, -1}) {
    SCOPED_TRACE(index);
    const char *key = host().get_blend_func_key(index);
    const char *name = host().get_blend_func_name(index);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(host().get_blend_func_key(index), key);
      EXPECT_EQ(host().get_blend_func_name(index), name);
    }
  }
}

}  // namespace
