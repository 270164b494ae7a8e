/* A host written in plain C against nothing but pallemo.h (and the tests' loader of libraries by
 * path, c_library.h): it loads the module by path (the one beside this program, or argv[1]),
 * resolves the exports by name through the header's function-pointer types, and checks worked
 * values of every export and layout. */
#include <stdio.h>
#include <string.h>

#include "pallemo.h"

#include "c_library.h"

static int failures = 0, checks = 0;

static void check(int ok, const char *what) {
  ++checks;
  if (!ok) {
    ++failures;
    fprintf(stderr, "FAILED: %s\n", what);
  }
}

static int same(const uint8_t *a, const uint8_t *b, size_t n) { return memcmp(a, b, n) == 0; }

int main(int argc, char **argv) {
  char path[1024];
  library_t m;
  pallemo_get_blend_func_count_fn count;
  pallemo_get_blend_func_key_fn key;
  pallemo_get_blend_func_name_fn name;
  pallemo_blend_fn blend_fn;
  pallemo_merge_fn merge_fn;

  if (argc > 1) {
    strncpy(path, argv[1], sizeof path - 1);
    path[sizeof path - 1] = '\0';
  } else {
    program_folder(path, sizeof path - 16);
    strcat(path, "pallemo" C_LIBRARY_SUFFIX);
  }
  m = open_library(path);
  if (!m) {
    fprintf(stderr, "cannot load %s\n", path);
    return 1;
  }
  count = (pallemo_get_blend_func_count_fn)find(m, "get_blend_func_count");
  key = (pallemo_get_blend_func_key_fn)find(m, "get_blend_func_key");
  name = (pallemo_get_blend_func_name_fn)find(m, "get_blend_func_name");
  blend_fn = (pallemo_blend_fn)find(m, "blend");
  merge_fn = (pallemo_merge_fn)find(m, "merge");
  if (!count || !key || !name || !blend_fn || !merge_fn) {
    fprintf(stderr, "%s lacks an export\n", path);
    return 1;
  }

  check(count() == 2, "count is 2");
  check(key(0) && strcmp(key(0), "niti") == 0, "key 0 is niti");
  check(key(1) && strcmp(key(1), "gray") == 0, "key 1 is gray");
  check(key(2) == NULL, "key 2 is NULL");
  check(strcmp(name(0), "\x93\xF1\x92\x6C\x89\xBB\x81\x69\x8F\x43\x90\xB3\x94\xC5\x81\x6A") == 0,
        "name 0 in Shift_JIS");
  check(strcmp(name(1), "\x83\x4F\x83\x8C\x81\x5B\x83\x58\x83\x50\x81\x5B\x83\x8B\x89\xBB") == 0,
        "name 1 in Shift_JIS");
  check(name(-1) != NULL && name(-1)[0] == '\0', "name -1 is empty");

  {
    /* blend, mono: S 99 and 100 under A 100; gray with S 0, A 128 over 255 gives 127. */
    const uint8_t layer[] = {99, 100}, alpha[] = {100, 100}, black = 0, half = 128;
    uint8_t canvas[] = {77, 77}, mono = 255;
    const uint8_t niti_expected[] = {0, 77};
    blend_fn(canvas, layer, alpha, 1, 1, 1, 2, 0);
    check(same(canvas, niti_expected, 2), "blend niti mono");
    blend_fn(&mono, &black, &half, 1, 0, 1, 1, 1);
    check(mono == 127, "blend gray mono");
  }
  {
    /* blend, colour at step 4: pure red (L 76) at A 128 over white gives 165; the 4th byte stays. */
    const uint8_t layer[] = {0, 0, 255, 9, 255, 255, 255, 9}, alpha[] = {128, 255};
    uint8_t canvas[] = {255, 255, 255, 1, 10, 20, 30, 2};
    const uint8_t gray_expected[] = {165, 165, 165, 1, 255, 255, 255, 2};
    const uint8_t niti_expected[] = {0, 0, 0, 1, 10, 20, 30, 2};
    uint8_t again[8];
    memcpy(again, canvas, sizeof again);
    blend_fn(canvas, layer, alpha, 4, 1, 3, 2, 1);
    check(same(canvas, gray_expected, 8), "blend gray colour");
    blend_fn(again, layer, alpha, 4, 1, 3, 2, 0);
    check(same(again, niti_expected, 8), "blend niti colour");
  }
  {
    /* merge, mono: S 200 As 128 over D 100 Ad 128 gives (167, 191); niti S 9 below As 10. */
    const uint8_t upper[] = {200, 9}, lower[] = {100, 90}, ua[] = {128, 10}, la[] = {128, 33};
    uint8_t out[4];
    const uint8_t gray_expected[] = {167, 191, 0, 0};
    const uint8_t niti_expected[] = {100, 128, 0, 255};
    merge_fn(out, upper, lower, ua, la, 1, 1, 1, 1, 1, 1);
    check(same(out, gray_expected, 2), "merge gray mono");
    merge_fn(out, upper, lower, ua, la, 1, 1, 1, 1, 2, 0);
    check(same(out, niti_expected, 4), "merge niti mono");
  }
  {
    /* merge, colour: white over white at alpha 1 clamps to 255; Ad 0 gives (L, L, L, As); niti
     * blackens red (L 76) under As 77 and keeps white. */
    const uint8_t upper[] = {255, 255, 255, 0, 0, 255}, lower[] = {255, 255, 255, 10, 20, 30};
    const uint8_t ua[] = {1, 77}, la[] = {1, 0};
    uint8_t out[8];
    const uint8_t gray_expected[] = {255, 255, 255, 1, 76, 76, 76, 77};
    const uint8_t niti_expected[] = {255, 255, 255, 1, 0, 0, 0, 255};
    merge_fn(out, upper, lower, ua, la, 3, 1, 1, 3, 2, 1);
    check(same(out, gray_expected, 8), "merge gray colour");
    merge_fn(out, upper, lower, ua, la, 3, 1, 1, 3, 2, 0);
    check(same(out, niti_expected, 8), "merge niti colour");
  }

  close_library(m);
  printf("c host: %d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
