// A module that offers the catalogue but no compositing exports, for the host's error path.
#include <cstdint>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT std::int32_t get_blend_func_count() { return 0; }
EXPORT const char *get_blend_func_key(std::int32_t) { return nullptr; }
EXPORT const char *get_blend_func_name(std::int32_t) { return ""; }
