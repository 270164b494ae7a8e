/* Loads the installed module from PALLEMO_MODULE_PATH and composites one pixel with each export:
 * a black layer at alpha 128 over a white canvas gives 127, and the merge of the same gives grey
 * 0 at union alpha 255. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <pallemo.h>

typedef void (*any_fn)(void);

static any_fn find(void *m, const char *name) {
  void *p = dlsym(m, name);
  any_fn f;
  memcpy(&f, &p, sizeof f);
  return f;
}

int main(void) {
  void *m = dlopen(PALLEMO_MODULE_PATH, RTLD_NOW);
  pallemo_get_blend_func_count_fn count;
  pallemo_blend_fn blend_fn;
  pallemo_merge_fn merge_fn;
  const uint8_t layer = 0, alpha = 128, opaque = 255;
  uint8_t canvas = 255, out[2];
  if (!m) {
    fprintf(stderr, "cannot load %s\n", PALLEMO_MODULE_PATH);
    return 1;
  }
  count = (pallemo_get_blend_func_count_fn)find(m, "get_blend_func_count");
  blend_fn = (pallemo_blend_fn)find(m, "blend");
  merge_fn = (pallemo_merge_fn)find(m, "merge");
  if (!count || !blend_fn || !merge_fn || count() != 2) return 1;
  blend_fn(&canvas, &layer, &alpha, 1, 0, 1, 1, 1);
  merge_fn(out, &layer, &canvas, &alpha, &opaque, 1, 0, 0, 1, 1, 1);
  printf("consumer: %s blend gives %d, merge gives (%d, %d)\n", PALLEMO_MODULE_PATH, canvas, out[0], out[1]);
  dlclose(m);
  return canvas == 127 && out[0] == 63 && out[1] == 255 ? 0 : 1;
}
