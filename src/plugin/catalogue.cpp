// The blend-function catalogue and its three queries, read from kBlendFuncTable (its order is
// the func_index the compositing exports take). Everything here is constant.
#include "pallemo.h"

#include "blend_funcs.h"

namespace {

// The table's keys and names alone, taken from it as the module is compiled: the module's own
// data holds no more of the table than these strings.
struct Catalogue {
  const char *key[pallemo::kBlendFuncCount];
  const char *name[pallemo::kBlendFuncCount];
};

constexpr Catalogue make_catalogue() {
  Catalogue c{};
  for (int32_t i = 0; i < pallemo::kBlendFuncCount; ++i) {
    c.key[i] = pallemo::kBlendFuncTable[i].key;
    c.name[i] = pallemo::kBlendFuncTable[i].name;
  }
  return c;
}

constexpr Catalogue kCatalogue = make_catalogue();

}  // namespace

extern "C" {

PALLEMO_API int32_t PALLEMO_CALL get_blend_func_count(void) { return pallemo::kBlendFuncCount; }

PALLEMO_API const char *PALLEMO_CALL get_blend_func_key(int32_t index) {
  return pallemo::offered_func(index) ? kCatalogue.key[index] : nullptr;
}

PALLEMO_API const char *PALLEMO_CALL get_blend_func_name(int32_t index) {
  return pallemo::offered_func(index) ? kCatalogue.name[index] : "";
}

}  // extern "C"
