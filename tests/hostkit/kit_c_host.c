/* A host of the kit's C surface in plain C, as a Python plug-in reaches it through ctypes: it
 * loads pallemo_kit.so (pallemo_kit.dll) by path from the folder of this program, resolves every
 * function by name, opens the module beside it and checks the catalogue, the look-ups, the
 * refusals and merges of worked values. Under Wine this is the GIMP 3 plug-in's kit on Windows.
 *   kit_c_host [FOLDER]   (the folder holding the kit and the module; this program's own by default) */
#include <stdio.h>
#include <string.h>

#include "pallemo_kit.h"

#include "c_library.h"

#define KIT_FILE "pallemo_kit" C_LIBRARY_SUFFIX
#define MODULE_FILE "pallemo" C_LIBRARY_SUFFIX
#define SEPARATOR C_LIBRARY_SEPARATOR

static int failures = 0, checks = 0;

static void check(int ok, const char *what) {
  ++checks;
  if (!ok) {
    ++failures;
    fprintf(stderr, "FAILED: %s\n", what);
  }
}

#ifdef _WIN32
static int converts_cp932(void) { return 1; }
#else
#include <iconv.h>
/* Whether this system's C library converts code page 932, as the kit asks it to. */
static int converts_cp932(void) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == (iconv_t)-1) cd = iconv_open("UTF-8", "SHIFT_JIS");
  if (cd == (iconv_t)-1) return 0;
  iconv_close(cd);
  return 1;
}
#endif

static int text_is(const char *got, const char *want) { return got && strcmp(got, want) == 0; }

/* Each function of the surface, by name, as the header declares it. */
#define RESOLVE(name) __typeof__(&name) name##_ = (__typeof__(&name))find(lib, #name); check(name##_ != NULL, #name " is exported")

int main(int argc, char **argv) {
  char folder[1024], path[1100], error[512];
  library_t lib;
  pallemo_kit *kit;
  if (argc > 1) {
    snprintf(folder, sizeof folder, "%s%c", argv[1], SEPARATOR);
  } else {
    program_folder(folder, sizeof folder);
  }
  snprintf(path, sizeof path, "%s%s", folder, KIT_FILE);
  lib = open_library(path);
  if (!lib) {
    fprintf(stderr, "FAILED: %s does not load\n", path);
    return 1;
  }
  {
    RESOLVE(pallemo_kit_open);
    RESOLVE(pallemo_kit_close);
    RESOLVE(pallemo_kit_path);
    RESOLVE(pallemo_kit_count);
    RESOLVE(pallemo_kit_key);
    RESOLVE(pallemo_kit_shown_key);
    RESOLVE(pallemo_kit_shown_name);
    RESOLVE(pallemo_kit_find);
    RESOLVE(pallemo_kit_opacity_byte);
    RESOLVE(pallemo_kit_merge_packed);
    RESOLVE(pallemo_kit_version);
    RESOLVE(pallemo_kit_compose);
    if (failures) return 1;

    check(strncmp(pallemo_kit_version_(), "pallemo-kit ", 12) == 0, "the kit names its build");

    /* A module that is not there: no kit, and the reason names the path. */
    snprintf(path, sizeof path, "%sno-such-module", folder);
    check(pallemo_kit_open_(path, NULL, error, sizeof error) == NULL, "a missing module gives no kit");
    check(strstr(error, "no-such-module") != NULL, "the reason names the missing module's path");

    /* The module beside the kit: the folder rule (nothing given, no $PALLEMO_MODULE). */
    kit = pallemo_kit_open_(NULL, folder, error, sizeof error);
    if (!kit) {
      fprintf(stderr, "FAILED: the module beside the kit does not load: %s\n", error);
      return 1;
    }
    {
      const char *p = pallemo_kit_path_(kit);
      const size_t n = p ? strlen(p) : 0;
      check(n >= strlen(MODULE_FILE) && strcmp(p + n - strlen(MODULE_FILE), MODULE_FILE) == 0,
            "the kit took the module file in the folder");
    }
    check(pallemo_kit_count_(kit) == 2, "two blend functions");
    check(text_is(pallemo_kit_key_(kit, 0), "niti") && text_is(pallemo_kit_key_(kit, 1), "gray"), "the keys in order");
    check(pallemo_kit_key_(kit, 2) == NULL && pallemo_kit_key_(kit, -1) == NULL, "no key outside the catalogue");
    if (converts_cp932()) {
      check(text_is(pallemo_kit_shown_name_(kit, 0), "\xE4\xBA\x8C\xE5\x80\xA4\xE5\x8C\x96\xEF\xBC\x88\xE4\xBF\xAE\xE6\xAD\xA3\xE7\x89\x88\xEF\xBC\x89"),
            "the first display name as UTF-8");
      check(text_is(pallemo_kit_shown_name_(kit, 1), "\xE3\x82\xB0\xE3\x83\xAC\xE3\x83\xBC\xE3\x82\xB9\xE3\x82\xB1\xE3\x83\xBC\xE3\x83\xAB\xE5\x8C\x96"),
            "the second display name as UTF-8");
    } else {
      /* An emulated cross build's C library may lack the converter: the names are empty then. */
      check(text_is(pallemo_kit_shown_name_(kit, 0), "") && text_is(pallemo_kit_shown_name_(kit, 1), ""),
            "without a code page 932 converter the display names are empty");
    }
    check(text_is(pallemo_kit_shown_key_(kit, 1), "gray"), "a plain key is shown as it is");
    check(pallemo_kit_find_(kit, "gray") == 1 && pallemo_kit_find_(kit, "0") == 0, "a key and an index are found");
    check(pallemo_kit_find_(kit, "nope") == -1 && pallemo_kit_find_(kit, "2") == -1, "unknown names are not");
    check(pallemo_kit_opacity_byte_(0) == 0 && pallemo_kit_opacity_byte_(50) == 128 && pallemo_kit_opacity_byte_(100) == 255,
          "opacities in percent as bytes, halves up");

    {
      /* "gray", grey: S = 200 over D = 100 with both alphas 128 gives (167, 191); the upper alpha
       * reaches 128 through an opacity of 128 on 255. */
      uint8_t lower[2] = {100, 128}, upper[2] = {200, 255};
      const uint8_t want[2] = {167, 191};
      check(pallemo_kit_merge_packed_(kit, 1, 1, lower, upper, 1, 255, 128) == 0, "merge_packed takes grey pixels");
      check(memcmp(lower, want, 2) == 0, "gray merges grey pixels with the upper opacity folded in");
    }
    {
      /* "niti", colour: a white upper pixel keeps the lower one, a darker one is opaque black. */
      uint8_t lower[8] = {10, 20, 30, 40, 50, 60, 70, 80}, upper[8] = {255, 255, 255, 255, 254, 255, 255, 255};
      const uint8_t want[8] = {10, 20, 30, 40, 0, 0, 0, 255};
      check(pallemo_kit_merge_packed_(kit, 0, 3, lower, upper, 2, 255, 255) == 0, "merge_packed takes colour pixels");
      check(memcmp(lower, want, 8) == 0, "niti thresholds colour pixels");
    }
    {
      /* compose, grey and alpha: the upper alpha 255 reaches 128 through a mask of 128, and gray
       * gives (167, 191) as above. */
      uint8_t lower[2] = {100, 128}, upper[2] = {200, 255}, mask[1] = {128};
      const uint8_t want[2] = {167, 191};
      const pallemo_kit_view up = {upper, 2, 2, PALLEMO_KIT_RGB, 255, mask, 1};
      const pallemo_kit_view low = {lower, 2, 2, PALLEMO_KIT_RGB, 255, NULL, 0};
      check(pallemo_kit_compose_(kit, 1, PALLEMO_KIT_MERGE, &up, &low, 1, 1) == 0, "compose takes grey-alpha rows");
      check(memcmp(lower, want, 2) == 0, "compose folds the mask into the upper alpha");
    }
    {
      /* compose, red-green-blue order: pure red (L = 76) at alpha 128 over opaque white gives 165
       * in every channel (read as blue-green-red it would be pure blue, L = 28, and 141). */
      uint8_t lower[4] = {255, 255, 255, 255}, upper[4] = {255, 0, 0, 128};
      const uint8_t want[4] = {165, 165, 165, 255};
      const pallemo_kit_view up = {upper, 4, 4, PALLEMO_KIT_RGB, 255, NULL, 0};
      const pallemo_kit_view low = {lower, 4, 4, PALLEMO_KIT_RGB, 255, NULL, 0};
      check(pallemo_kit_compose_(kit, 1, PALLEMO_KIT_MERGE, &up, &low, 1, 1) == 0, "compose takes RGBA rows");
      check(memcmp(lower, want, 4) == 0, "compose reads the upper pixels in red-green-blue order");
      check(pallemo_kit_compose_(kit, 2, PALLEMO_KIT_MERGE, &up, &low, 1, 1) == -1, "compose refuses an unknown function");
    }
    {
      /* Every refusal writes nothing: each call has one argument wrong (the opacities are not
       * whole where they are right, so that an alpha scaled before the refusal would show), and
       * both rows, filled with a pattern, are compared whole afterwards. */
      static const struct {
        const char *what;
        int null_kit, null_lower;
        int32_t func, channels, lower_opacity, upper_opacity;
      } refused[] = {
          {"a function past the catalogue", 0, 0, 2, 3, 200, 90},
          {"a negative function", 0, 0, -1, 1, 200, 90},
          {"two channels", 0, 0, 0, 2, 200, 90},
          {"four channels", 0, 0, 1, 4, 200, 90},
          {"a lower opacity of 256", 0, 0, 1, 3, 256, 90},
          {"an upper opacity of 256", 0, 0, 1, 3, 200, 256},
          {"a negative opacity", 0, 0, 1, 1, -1, 90},
          {"no kit", 1, 0, 1, 3, 200, 90},
          {"no lower row", 0, 1, 1, 3, 200, 90},
      };
      size_t r, i;
      for (r = 0; r < sizeof refused / sizeof refused[0]; ++r) {
        uint8_t lower[64], upper[64], lower_was[64], upper_was[64];
        char what[160];
        for (i = 0; i < sizeof lower; ++i) {
          lower[i] = (uint8_t)(i * 37 + 11);
          upper[i] = (uint8_t)(i * 53 + 7);
        }
        memcpy(lower_was, lower, sizeof lower);
        memcpy(upper_was, upper, sizeof upper);
        snprintf(what, sizeof what, "merge_packed refuses %s", refused[r].what);
        check(pallemo_kit_merge_packed_(refused[r].null_kit ? NULL : kit, refused[r].func, refused[r].channels,
                                        refused[r].null_lower ? NULL : lower, upper, 8, refused[r].lower_opacity,
                                        refused[r].upper_opacity) == -1,
              what);
        snprintf(what, sizeof what, "merge_packed writes nothing where it refuses %s", refused[r].what);
        check(memcmp(lower, lower_was, sizeof lower) == 0 && memcmp(upper, upper_was, sizeof upper) == 0, what);
      }
      check(pallemo_kit_merge_packed_(kit, 1, 3, NULL, NULL, 0, 255, 255) == 0, "no pixels are merged as nothing");
    }
    {
      /* compose takes each view's opacity as wide and refuses what a byte would wrap round. */
      uint8_t lower[8] = {1, 2, 3, 200, 5, 6, 7, 100}, upper[8] = {9, 8, 7, 255, 6, 5, 4, 128};
      const uint8_t want[8] = {1, 2, 3, 200, 5, 6, 7, 100};
      const pallemo_kit_view up = {upper, 8, 4, PALLEMO_KIT_RGB, 256, NULL, 0};
      const pallemo_kit_view low = {lower, 8, 4, PALLEMO_KIT_RGB, 90, NULL, 0};
      const pallemo_kit_view fine_up = {upper, 8, 4, PALLEMO_KIT_RGB, 255, NULL, 0};
      const pallemo_kit_view wide_low = {lower, 8, 4, PALLEMO_KIT_RGB, -1, NULL, 0};
      check(pallemo_kit_compose_(kit, 1, PALLEMO_KIT_MERGE, &up, &low, 2, 1) == -1, "compose refuses an opacity of 256");
      check(pallemo_kit_compose_(kit, 1, PALLEMO_KIT_MERGE, &fine_up, &wide_low, 2, 1) == -1,
            "compose refuses a negative opacity");
      check(memcmp(lower, want, 8) == 0, "compose writes nothing where it refuses an opacity");
    }
    pallemo_kit_close_(kit);
  }
  close_library(lib);
  printf("kit_c_host: %d checks, %d failed\n", checks, failures);
  return failures ? 1 : 0;
}
