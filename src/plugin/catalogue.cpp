// The blend-function catalogue and its three queries. Everything here is constant.
#include "pallemo.h"

namespace {

struct BlendFuncEntry {
  const char *key;   // lower-case ASCII
  const char *name;  // display name, Shift_JIS (code page 932)
};

// Order is the func_index the compositing exports take.
constexpr BlendFuncEntry kCatalogue[] = {
    // "二値化（修正版）": binarization (revised version), full-width parentheses.
    {"niti", "\x93\xF1" "\x92\x6C" "\x89\xBB" "\x81\x69" "\x8F\x43" "\x90\xB3" "\x94\xC5" "\x81\x6A"},
    // "グレースケール化": conversion to greyscale.
    {"gray", "\x83\x4F" "\x83\x8C" "\x81\x5B" "\x83\x58" "\x83\x50" "\x81\x5B" "\x83\x8B" "\x89\xBB"},
};

constexpr int32_t kCount = static_cast<int32_t>(sizeof kCatalogue / sizeof kCatalogue[0]);

const BlendFuncEntry *entry(int32_t index) {
  return index >= 0 && index < kCount ? &kCatalogue[index] : nullptr;
}

}  // namespace

extern "C" {

PALLEMO_API int32_t PALLEMO_CALL get_blend_func_count(void) { return kCount; }

PALLEMO_API const char *PALLEMO_CALL get_blend_func_key(int32_t index) {
  const BlendFuncEntry *e = entry(index);
  return e ? e->key : nullptr;
}

PALLEMO_API const char *PALLEMO_CALL get_blend_func_name(int32_t index) {
  const BlendFuncEntry *e = entry(index);
  return e ? e->name : "";
}

}  // extern "C"
