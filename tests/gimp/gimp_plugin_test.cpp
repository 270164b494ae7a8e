// The GIMP plug-in in a real GIMP: headless gimp-console with a private, throw-away profile that
// holds the plug-in and the module, driven by Script-Fu. Every case of one GIMP run is set up
// first and judged after: merged layers exported as PNG against pallemo-host on the same files,
// a smaller upper layer at an offset, one at 50% opacity, and masks of every value on both
// layers with opacities of their own against the reference formulas, a 16-bit image refused and
// left as it was, and the procedures GIMP registered. Runs with a module that is missing or
// incomplete must fail with a message naming it. Every GIMP run ends within its time limit,
// its plug-ins with it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "merge_harness.h"
#include "png_files.h"
#include "spans.h"

namespace {

namespace fs = std::filesystem;
using pngfiles::Picture;

struct GimpRun {
  int status;
  std::string output;
};

using gimptest::quoted;

// gimp-console on a Script-Fu program, with `env` before it on the command line.
GimpRun run_gimp(const fs::path &dir, const std::string &program, const std::string &env) {
  const fs::path script = dir / "batch.scm";
  std::ofstream(script) << program;
  // A GIMP that hangs is ended with its plug-ins (timeout signals its whole process group).
  const std::string command = "cd " + quoted(dir.string()) + " && " + env + " GIMP2_DIRECTORY=" +
                              quoted((dir / "profile").string()) + " timeout -k 10 200 " + PALLEMO_GIMP_CONSOLE +
                              " -i -d -f -n --batch-interpreter plug-in-script-fu-eval -b \"$(cat " +
                              quoted(script.string()) + ")\" -b '(gimp-quit 0)'";
  const gimptest::Run r = gimptest::run_logged(command, (dir / "gimp.log").string());
  return {r.status, r.output};
}

using gimptest::noise;

// One merge down: the files, the procedure, and where the upper layer sits.
struct Case {
  std::string name, func, lower, upper;
  int x = 0, y = 0, opacity = 100;
};

std::string scheme_case(const fs::path &dir, const Case &c) {
  std::ostringstream s;
  s << "(merge-case \"" << (dir / c.lower).string() << "\" \"" << (dir / c.upper).string() << "\" \""
    << (dir / (c.name + ".out.png")).string() << "\" plug-in-pallemo-merge-down-" << c.func << " " << c.x << " "
    << c.y << " " << c.opacity << ")\n";
  return s.str();
}

const char kPrelude[] = R"scm(
;; Each file is loaded once (every load starts the PNG plug-in) and copied for each case.
(define loaded '())
(define (load-once path)
  (let ((known (assoc path loaded)))
    (if known (cdr known)
        (let ((image (car (gimp-file-load RUN-NONINTERACTIVE path path))))
          (set! loaded (cons (cons path image) loaded))
          image))))
(define (load-two lower upper x y opacity)
  (let* ((image (car (gimp-image-duplicate (load-once lower))))
         (layer (car (gimp-layer-new-from-drawable
                       (car (gimp-image-get-active-drawable (load-once upper))) image))))
    (gimp-image-insert-layer image layer 0 -1)
    (gimp-layer-set-offsets layer x y)
    (gimp-layer-set-opacity layer opacity)
    (list image layer)))
(define (save image out)
  (let ((d (car (gimp-image-get-active-drawable image))))
    (file-png-save2 RUN-NONINTERACTIVE image d out out 0 9 0 0 0 0 0 0 1)))
;; The same two layers merged by GIMP's own Merge Down and by `proc`, after `prep` (image lower
;; upper) has set both up alike; each bottom layer saved, and refusals said.
(define (bottom image)
  (let ((layers (gimp-image-get-layers image))) (vector-ref (cadr layers) (- (car layers) 1))))
(define (agree-case name lower upper proc prep)
  (let* ((two (load-two lower upper 0 0 100)) (ours (car two))
         (theirs (car (gimp-image-duplicate ours))))
    (prep ours (bottom ours) (cadr two))
    (prep theirs (bottom theirs) (vector-ref (cadr (gimp-image-get-layers theirs)) 0))
    (catch (gimp-message (string-append name ": GIMP refused"))
      (gimp-image-merge-down theirs (vector-ref (cadr (gimp-image-get-layers theirs)) 0) CLIP-TO-BOTTOM-LAYER))
    (catch (gimp-message (string-append name ": pallemo refused"))
      (proc RUN-NONINTERACTIVE ours (cadr two)))
    (gimp-message (string-append name ": layers " (number->string (car (gimp-image-get-layers theirs)))
                                 " and " (number->string (car (gimp-image-get-layers ours)))))
    (for-each (lambda (image file)
                (file-png-save2 RUN-NONINTERACTIVE image (bottom image) file file 0 9 0 0 0 0 0 0 1))
              (list ours theirs) (list (string-append name ".pallemo.png") (string-append name ".gimp.png")))
    (gimp-image-delete ours)
    (gimp-image-delete theirs)))
;; A mask on `layer` holding the alpha of the file `values` as its values, exactly: through the
;; selection, which like the mask keeps linear 8-bit values (setting mask pixels one by one would
;; convert them from perceptual values).
(define (mask-from image layer values)
  (let ((helper (car (gimp-layer-new-from-drawable
                       (car (gimp-image-get-active-drawable (load-once values))) image))))
    (gimp-image-insert-layer image helper 0 -1)
    (gimp-image-select-item image CHANNEL-OP-REPLACE helper)
    (gimp-image-remove-layer image helper)
    (gimp-layer-add-mask layer (car (gimp-layer-create-mask layer ADD-MASK-SELECTION)))
    (gimp-selection-none image)))
;; Both layers masked, each with an opacity of its own; what is left said, the bottom layer saved.
;; `on-mask` calls `proc` on the upper layer's mask, as GIMP leaves it selected after Add Layer Mask.
(define (mask-case name lower upper upper-mask lower-mask upper-opacity lower-opacity out proc on-mask)
  (let* ((two (load-two lower upper 0 0 upper-opacity)) (image (car two)))
    (mask-from image (cadr two) upper-mask)
    (mask-from image (bottom image) lower-mask)
    (gimp-layer-set-opacity (bottom image) lower-opacity)
    (proc RUN-NONINTERACTIVE image (if on-mask (car (gimp-layer-get-mask (cadr two))) (cadr two)))
    (gimp-message (string-append name ": layers " (number->string (car (gimp-image-get-layers image)))
                                 ", mask " (number->string (car (gimp-layer-get-mask (bottom image))))
                                 ", opacity " (number->string (car (gimp-layer-get-opacity (bottom image))))))
    (file-png-save2 RUN-NONINTERACTIVE image (bottom image) out out 0 9 0 0 0 0 0 0 1)
    (gimp-image-delete image)))
(define (merge-case lower upper out proc x y opacity)
  (let* ((two (load-two lower upper x y opacity)) (image (car two)))
    (proc RUN-NONINTERACTIVE image (cadr two))
    (gimp-message (string-append "layers after merge: " (number->string (car (gimp-image-get-layers image)))))
    (save image out)
    (gimp-image-delete image)))
)scm";

// Layers where GIMP's Normal mode and "gray" must give the same bytes (merge_harness.h).
void write_agreement_files(const fs::path &dir) {
  const gimptest::Agreement a = gimptest::agreement_pictures(29, 17);
  pngfiles::write((dir / "agree-upper.png").string(), a.upper);
  pngfiles::write((dir / "agree-lower.png").string(), a.lower);
  pngfiles::write((dir / "agree-opaque.png").string(), a.opaque);
}

// The cases compared with GIMP's own Merge Down: name, lower file, and what is done to both.
struct Agreement {
  const char *name, *lower, *prep;
};
const Agreement kAgreementCases[] = {
    {"upper-mask", "agree-lower.png",
     "(gimp-layer-add-mask u (car (gimp-layer-create-mask u ADD-MASK-ALPHA-TRANSFER)))"},
    {"upper-mask-black", "agree-lower.png", "(gimp-layer-add-mask u (car (gimp-layer-create-mask u ADD-MASK-BLACK)))"},
    {"upper-mask-off", "agree-lower.png",
     "(gimp-layer-add-mask u (car (gimp-layer-create-mask u ADD-MASK-BLACK))) (gimp-layer-set-apply-mask u FALSE)"},
    {"upper-hidden", "agree-lower.png", "(gimp-item-set-visible u FALSE)"},
    {"lower-mask", "agree-lower.png", "(gimp-layer-add-mask l (car (gimp-layer-create-mask l ADD-MASK-ALPHA-TRANSFER)))"},
    {"lower-mask-white-no-alpha", "agree-opaque.png",
     "(gimp-layer-add-mask l (car (gimp-layer-create-mask l ADD-MASK-WHITE)))"},
    {"lower-mask-off", "agree-lower.png",
     "(gimp-layer-add-mask l (car (gimp-layer-create-mask l ADD-MASK-BLACK))) (gimp-layer-set-apply-mask l FALSE)"},
    {"lower-lock-alpha", "agree-lower.png", "(gimp-layer-set-lock-alpha l TRUE)"},
    {"lower-opacity", "agree-lower.png", "(gimp-layer-set-opacity l 50)"},
    {"lower-opacity-no-alpha", "agree-opaque.png", "(gimp-layer-set-opacity l 50)"},
    // A selection does not limit Merge Down.
    {"selection", "agree-lower.png", "(gimp-image-select-rectangle i CHANNEL-OP-REPLACE 5 5 10 8)"},
    // A hidden layer between: both merge into the visible one beneath it.
    {"hidden-between", "agree-lower.png",
     "(let ((h (car (gimp-layer-copy l TRUE)))) (gimp-image-insert-layer i h 0 1) (gimp-item-set-visible h FALSE)"
     " (gimp-drawable-fill h FILL-WHITE))"},
};

// Masks of in-between values on both layers, and opacities that scale alpha by fractions: the
// upper layer's alpha a becomes a × m × o / 255² rounded (m its mask's value, o its opacity in
// 0..255), and the lower layer's the same with its own mask and opacity; a lower layer without
// alpha gains one that way and goes through merge.
struct MaskCase {
  const char *name, *func, *kind;
  bool lower_alpha;
  int upper_opacity, lower_opacity;
  bool on_mask;  // called on the upper layer's mask, not on the layer
};
const MaskCase kMaskCases[] = {
    {"mask-rgb-alpha", "gray", "rgb", true, 37, 61, false},
    {"mask-rgb-opaque", "niti", "rgb", false, 61, 83, false},
    {"mask-grey-alpha", "niti", "grey", true, 83, 37, false},
    {"mask-grey-opaque", "gray", "grey", false, 100, 61, false},
    {"mask-selected", "gray", "rgb", true, 90, 100, true},
};
// The layers of the other cases (37 × 23), each loaded once.
std::string mask_lower(const MaskCase &c) { return std::string(c.kind) + (c.lower_alpha ? "-lower-alpha.png" : "-lower.png"); }
std::string mask_upper(const MaskCase &c) { return std::string(c.kind) + "-upper.png"; }

// The files whose alpha the masks take: grey with alpha, of the layers' size, every value from 0
// to 255 among them.
Picture mask_values(std::uint32_t seed) {
  testsupport::Rng rng(seed);
  Picture p{37, 23, 2, {}};
  for (std::uint32_t i = 0; i < 37 * 23; ++i) p.samples.insert(p.samples.end(), {0, rng.sample()});
  return p;
}

std::string mask_cases(const fs::path &dir) {
  pngfiles::write((dir / "upper-mask.png").string(), mask_values(25));
  pngfiles::write((dir / "lower-mask.png").string(), mask_values(26));
  std::string program;
  for (const MaskCase &c : kMaskCases)
    program += std::string("(mask-case \"") + c.name + "\" \"" + (dir / mask_lower(c)).string() + "\" \"" +
               (dir / mask_upper(c)).string() + "\" \"" + (dir / "upper-mask.png").string() + "\" \"" +
               (dir / "lower-mask.png").string() + "\" " + std::to_string(c.upper_opacity) + " " +
               std::to_string(c.lower_opacity) + " \"" + (dir / c.name).string() + ".out.png\" plug-in-pallemo-merge-down-" +
               c.func + (c.on_mask ? " TRUE" : " FALSE") + ")\n";
  return program;
}

std::string agreement_cases(const fs::path &dir) {
  write_agreement_files(dir);
  std::string program;
  for (const Agreement &a : kAgreementCases)
    program += std::string("(agree-case \"") + a.name + "\" \"" + (dir / a.lower).string() + "\" \"" +
               (dir / "agree-upper.png").string() + "\" plug-in-pallemo-merge-down-gray (lambda (i l u) " + a.prep + "))\n";
  return program;
}

// Where every file of the run lives; the GIMP run itself, made once for all tests.
class GimpPlugin : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::string(PALLEMO_GIMP_CONSOLE).empty()) return;
    dir_ = new fs::path(fs::temp_directory_path() / ("pallemo-gimp-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    const fs::path plugins = *dir_ / "profile" / "plug-ins" / "pallemo-gimp";
    fs::create_directories(plugins);
    fs::copy_file(PALLEMO_GIMP_PLUGIN_PATH, plugins / "pallemo-gimp");
    fs::copy_file(PALLEMO_MODULE_PATH, plugins / fs::path(PALLEMO_MODULE_PATH).filename());
    // GIMP queries every plug-in of a new profile, which takes half a minute with all of them:
    // this profile sees only Script-Fu, the PNG plug-in and ours.
    for (const char *system : {"script-fu", "file-png"})
      fs::create_directory_symlink(fs::path(PALLEMO_GIMP_SYSTEM_PLUGINS) / system, plugins.parent_path() / system);
    std::ofstream(*dir_ / "profile" / "gimprc") << "(plug-in-path \"" << plugins.parent_path().string() << "\")\n";

    cases_ = new std::vector<Case>;
    std::string program = kPrelude;
    for (int channels : {1, 3}) {
      const std::string kind = channels == 3 ? "rgb" : "grey";
      pngfiles::write((*dir_ / (kind + "-lower.png")).string(), noise(37, 23, channels, 1 + channels));
      pngfiles::write((*dir_ / (kind + "-lower-alpha.png")).string(), noise(37, 23, channels + 1, 2 + channels));
      pngfiles::write((*dir_ / (kind + "-upper.png")).string(), noise(37, 23, channels + 1, 3 + channels));
      pngfiles::write((*dir_ / (kind + "-small.png")).string(), noise(20, 10, channels + 1, 4 + channels));
      for (const char *func : {"niti", "gray"})
        for (bool alpha : {false, true})
          cases_->push_back({kind + "-" + func + (alpha ? "-alpha" : ""), func,
                             kind + (alpha ? "-lower-alpha.png" : "-lower.png"), kind + "-upper.png"});
    }
    // Partly outside the lower layer, and half opaque.
    cases_->push_back({"rgb-offset", "gray", "rgb-lower.png", "rgb-small.png", 25, 15, 100});
    cases_->push_back({"grey-offset-alpha", "niti", "grey-lower-alpha.png", "grey-small.png", -4, 17, 100});
    cases_->push_back({"rgb-opacity", "gray", "rgb-lower.png", "rgb-upper.png", 0, 0, 50});
    cases_->push_back({"rgb-opacity-alpha", "gray", "rgb-lower-alpha.png", "rgb-upper.png", 0, 0, 50});
    for (const Case &c : *cases_) program += scheme_case(*dir_, c);
    program += agreement_cases(*dir_);
    program += mask_cases(*dir_);
    // A 16-bit image: refused, both layers left; exported back at 8 bits, as it was.
    program += "(let* ((two (load-two \"" + (*dir_ / "rgb-lower.png").string() + "\" \"" +
               (*dir_ / "rgb-upper.png").string() + "\" 0 0 100)) (image (car two)))\n"
               "  (gimp-image-convert-precision image PRECISION-U16-GAMMA)\n"
               "  (catch (gimp-message \"16-bit refused\")\n"
               "    (plug-in-pallemo-merge-down-gray RUN-NONINTERACTIVE image (cadr two)))\n"
               "  (gimp-message (string-append \"16-bit layers: \" (number->string (car (gimp-image-get-layers image)))))\n"
               "  (gimp-image-remove-layer image (cadr two))\n"
               "  (gimp-image-convert-precision image PRECISION-U8-GAMMA)\n"
               "  (save image \"" + (*dir_ / "refused.out.png").string() + "\"))\n";
    run_ = new GimpRun(run_gimp(*dir_, program, ""));
  }

  static void TearDownTestSuite() {
    if (dir_ && !std::getenv("PALLEMO_KEEP_GIMP_FILES")) fs::remove_all(*dir_);
    delete dir_;
    delete cases_;
    delete run_;
  }

  void SetUp() override {
    if (std::string(PALLEMO_GIMP_CONSOLE).empty()) GTEST_SKIP() << "GIMP (gimp-console-2.10) is not installed";
    ASSERT_EQ(run_->status, 0) << run_->output;
  }

  static fs::path path(const std::string &name) { return *dir_ / name; }
  static Picture read(const std::string &name) { return pngfiles::read(path(name).string()); }

  // pallemo-host on the same files: blend onto a lower layer without alpha, merge onto one with.
  static Picture host(const Case &c) {
    const bool alpha = c.lower.find("alpha") != std::string::npos;
    const Picture p = gimptest::host(path(c.lower).string(), path(c.upper).string(), alpha, c.func,
                                     path(c.name + ".host.png").string());
    EXPECT_FALSE(p.samples.empty()) << "pallemo-host failed on " << c.name;
    return p;
  }

  static fs::path *dir_;
  static std::vector<Case> *cases_;
  static GimpRun *run_;
};

fs::path *GimpPlugin::dir_ = nullptr;
std::vector<Case> *GimpPlugin::cases_ = nullptr;
GimpRun *GimpPlugin::run_ = nullptr;

const Case &find(const std::vector<Case> &cases, const std::string &name) {
  for (const Case &c : cases)
    if (c.name == name) return c;
  throw std::runtime_error("no case " + name);
}

// RGB and grey, both functions, with and without lower alpha: the same bytes as pallemo-host.
TEST_F(GimpPlugin, MergesDownAsPallemoHostComposites) {
  for (const Case &c : *cases_) {
    if (c.x != 0 || c.y != 0 || c.opacity != 100) continue;
    SCOPED_TRACE(c.name);
    const Picture got = read(c.name + ".out.png"), want = host(c);
    EXPECT_EQ(got.channels, want.channels);
    EXPECT_TRUE(got.samples == want.samples);
  }
  // The upper layer is gone: one layer left each time.
  EXPECT_EQ(run_->output.find("layers after merge: 2"), std::string::npos);
  EXPECT_NE(run_->output.find("layers after merge: 1"), std::string::npos);
}

// The reference result of a merge down: the upper layer's pixels at (x, y) over the lower's,
// with its alpha scaled by the opacity as the plug-in documents.
Picture expected(const Picture &lower, const Picture &upper, int x, int y, int opacity, int func) {
  return gimptest::merge_down(lower, {}, upper, {opacity, {}}, x, y, func);
}

// A smaller upper layer at an offset, partly outside, and one at 50% opacity: the lower layer
// keeps its extent, changes only under the upper layer, and the opacity scales the alpha.
TEST_F(GimpPlugin, OffsetsAndOpacity) {
  for (const char *name : {"rgb-offset", "grey-offset-alpha", "rgb-opacity", "rgb-opacity-alpha"}) {
    SCOPED_TRACE(name);
    const Case &c = find(*cases_, name);
    const Picture got = read(c.name + ".out.png");
    const Picture want = expected(read(c.lower), read(c.upper), c.x, c.y, c.opacity, c.func == "gray");
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_TRUE(got.samples == want.samples);
  }
}

// The masked cases by the formulas: both alphas scaled by mask and opacity, then merged (the
// lower layer opaque where its file has no alpha); the result always has alpha. The masks are
// the alpha of their files.
Picture expected_masked(const Picture &lower, const Picture &upper, const Picture &upper_mask,
                        const Picture &lower_mask, int upper_opacity, int lower_opacity, int func) {
  auto plane = [](const Picture &p) {
    std::vector<std::uint8_t> m;
    for (std::size_t i = 1; i < p.samples.size(); i += 2) m.push_back(p.samples[i]);
    return m;
  };
  return gimptest::merge_down(lower, {lower_opacity, plane(lower_mask)}, upper, {upper_opacity, plane(upper_mask)}, 0, 0,
                              func);
}

// Masks of every value on both layers with opacities of their own: the alphas scaled and
// rounded as documented, the upper layer gone, and the result without mask at full opacity.
TEST_F(GimpPlugin, MasksAndOpacitiesScaleBothAlphas) {
  for (const MaskCase &c : kMaskCases) {
    SCOPED_TRACE(c.name);
    const std::string base = c.name;
    const Picture got = read(base + ".out.png");
    const Picture want = expected_masked(read(mask_lower(c)), read(mask_upper(c)), read("upper-mask.png"), read("lower-mask.png"),
                                         c.upper_opacity, c.lower_opacity, std::string(c.func) == "gray");
    ASSERT_EQ(got.channels, want.channels);
    std::size_t differ = 0, first = got.samples.size();
    for (std::size_t i = 0; i < std::min(got.samples.size(), want.samples.size()); ++i)
      if (got.samples[i] != want.samples[i] && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << "of " << want.samples.size() << " samples; the first at " << first << ": "
                          << (first < got.samples.size() ? int(got.samples[first]) : -1) << ", want "
                          << (first < want.samples.size() ? int(want.samples[first]) : -1);
    EXPECT_EQ(got.samples.size(), want.samples.size());
    EXPECT_NE(run_->output.find(base + ": layers 1, mask -1, opacity 100"), std::string::npos) << run_->output;
  }
}

// Masks, a hidden upper layer, a hidden layer between, locked alpha and the lower layer's
// opacity, as GIMP's own Merge Down takes them: the same bytes, the same layers left, and the
// same refusals.
TEST_F(GimpPlugin, AgreesWithGimpsMergeDownInNormalMode) {
  for (const Agreement &a : kAgreementCases) {
    SCOPED_TRACE(a.name);
    const Picture ours = read(std::string(a.name) + ".pallemo.png"), theirs = read(std::string(a.name) + ".gimp.png");
    EXPECT_EQ(ours.channels, theirs.channels);
    EXPECT_EQ(ours.width, theirs.width);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < std::min(ours.samples.size(), theirs.samples.size()); ++i)
      differ += ours.samples[i] != theirs.samples[i];
    EXPECT_EQ(differ, 0u) << "of " << ours.samples.size() << " samples";
    const bool refused = run_->output.find(std::string(a.name) + ": GIMP refused") != std::string::npos;
    EXPECT_EQ(run_->output.find(std::string(a.name) + ": pallemo refused") != std::string::npos, refused);
    const std::string layers = std::string(a.name) + ": layers ";
    const std::size_t at = run_->output.find(layers);
    ASSERT_NE(at, std::string::npos) << run_->output;
    const std::string counts = run_->output.substr(at + layers.size(), run_->output.find('\n', at) - at - layers.size());
    EXPECT_EQ(counts.substr(0, counts.find(' ')), counts.substr(counts.rfind(' ') + 1)) << counts;
  }
  EXPECT_NE(run_->output.find("upper-hidden: GIMP refused"), std::string::npos) << run_->output;
}

TEST_F(GimpPlugin, RefusesOtherPrecisionsAndChangesNothing) {
  EXPECT_NE(run_->output.find("16-bit refused"), std::string::npos) << run_->output;
  EXPECT_NE(run_->output.find("8-bit perceptual"), std::string::npos) << run_->output;
  EXPECT_NE(run_->output.find("16-bit layers: 2"), std::string::npos) << run_->output;
  EXPECT_TRUE(read("refused.out.png").samples == read("rgb-lower.png").samples);
}

// One procedure per catalogue entry, labelled as every host labels it: its display name decoded
// from Shift_JIS, then its key in parentheses; numbered in the catalogue's order, which GIMP's
// menu, sorted by label, then keeps.
TEST_F(GimpPlugin, RegistersAProcedurePerBlendFunction) {
  std::ifstream in(path("profile/pluginrc"));
  std::stringstream rc;
  rc << in.rdbuf();
  const std::string text = rc.str();
  const std::map<std::string, std::string> labels = {{"niti", "_1 二値化（修正版） (niti)"}, {"gray", "_2 グレースケール化 (gray)"}};
  for (const auto &[key, label] : labels) {
    SCOPED_TRACE(key);
    const std::size_t at = text.find("(proc-def \"plug-in-pallemo-merge-down-" + key + "\"");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string def = text.substr(at, text.find("(proc-def", at + 1) - at);
    EXPECT_NE(def.find("\"" + label + "\""), std::string::npos) << def;
    EXPECT_NE(def.find("<Image>/Layer/pallemo"), std::string::npos) << def;
  }
}

// With the procedures registered, a module that does not exist, or one that lacks an export,
// fails the call with a message that names its path, and GIMP goes on.
TEST_F(GimpPlugin, ModuleProblemsAreErrorsNamingThePath) {
  struct Problem {
    std::string module, says;
  };
  const Problem problems[] = {{(*dir_ / "nowhere" / "pallemo.so").string(), "pallemo.so"},
                              {PALLEMO_PARTIAL_MODULE_PATH, "no export named"}};
  for (const Problem &p : problems) {
    SCOPED_TRACE(p.module);
    const std::string program = std::string(kPrelude) + "(let* ((two (load-two \"" + path("rgb-lower.png").string() +
                                "\" \"" + path("rgb-upper.png").string() + "\" 0 0 100)))\n"
                                "  (catch (gimp-message \"call failed\")\n"
                                "    (plug-in-pallemo-merge-down-niti RUN-NONINTERACTIVE (car two) (cadr two))))\n";
    const GimpRun r = run_gimp(*dir_, program, "PALLEMO_MODULE=" + quoted(p.module));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("call failed"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("pallemo-gimp: " + p.module), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(p.says), std::string::npos) << r.output;
  }
}

// GIMP's interface language ($LANGUAGE, as GIMP passes it to its plug-ins): the refusals in
// Japanese where it is Japanese, from the table both GIMP plug-ins share (gimp/messages.tsv).
TEST_F(GimpPlugin, RefusalsInTheInterfaceLanguage) {
  const std::string program = std::string(kPrelude) + "(let* ((two (load-two \"" + path("rgb-lower.png").string() +
                              "\" \"" + path("rgb-upper.png").string() + "\" 0 0 100)))\n"
                              "  (gimp-item-set-visible (cadr two) FALSE)\n"
                              "  (catch (gimp-message \"call failed\")\n"
                              "    (plug-in-pallemo-merge-down-niti RUN-NONINTERACTIVE (car two) (cadr two))))\n";
  const std::pair<const char *, const char *> languages[] = {
      {"LANGUAGE=ja", "pallemo-gimp: レイヤーが非表示です。下のレイヤーと統合できるのは表示されているレイヤーだけです"},
      {"LANGUAGE=en", "pallemo-gimp: the layer is hidden: only a visible layer is merged down"}};
  for (const auto &[env, says] : languages) {
    SCOPED_TRACE(env);
    const GimpRun r = run_gimp(*dir_, program, env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(says), std::string::npos) << r.output;
  }
}

}  // namespace
