// The five exports of a loaded module.
#ifndef PALLEMO_HOSTKIT_EXPORTS_H
#define PALLEMO_HOSTKIT_EXPORTS_H

#include "pallemo.h"

namespace pallemo_hostkit {

struct Exports {
  pallemo_get_blend_func_count_fn get_blend_func_count = nullptr;
  pallemo_get_blend_func_key_fn get_blend_func_key = nullptr;
  pallemo_get_blend_func_name_fn get_blend_func_name = nullptr;
  pallemo_blend_fn blend = nullptr;
  pallemo_merge_fn merge = nullptr;
};

}  // namespace pallemo_hostkit

#endif  // PALLEMO_HOSTKIT_EXPORTS_H
