// The GIMP 3 plug-in in a real GIMP 3: headless gimp-console-3.0 with a private, throw-away
// profile that holds the plug-in's folder as the build laid it out, driven by python-fu-eval
// (tests/gimp3/prelude.py, then one line a case). Layers are filled from raw files in their own
// format and read back the same way, so that the bytes compared are the bytes GIMP stores. Every
// case of one GIMP run is set up first and judged after; every GIMP run ends within its time
// limit, its plug-ins with it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "merge_harness.h"

namespace {

namespace fs = std::filesystem;
using gimptest::Cover;
using gimptest::Picture;

constexpr std::uint32_t kW = 37, kH = 23;

// Raw files: a picture's samples as they are, and back.
void write_raw(const fs::path &path, const std::vector<std::uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}
std::vector<std::uint8_t> read_raw(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
Picture raw_picture(const fs::path &path, std::uint32_t w, std::uint32_t h, int channels) {
  return Picture{w, h, channels, read_raw(path)};
}

// A profile of its own in `dir` holding the plug-in's folder as laid out (with `kit` for its
// pallemo_kit.so), and only python-eval beside it, so that GIMP queries two plug-ins.
void make_profile(const fs::path &dir, const std::string &kit = PALLEMO_KIT_PATH) {
  fs::remove_all(dir / "profile");
  const fs::path plugins = dir / "profile" / "plug-ins", ours = plugins / "pallemo-gimp3";
  fs::create_directories(ours);
  for (const auto &entry : fs::directory_iterator(PALLEMO_GIMP3_DIR))
    if (entry.path().filename() != "pallemo_kit.so") fs::copy_file(entry.path(), ours / entry.path().filename());
  fs::copy_file(kit, ours / "pallemo_kit.so");
  fs::create_directory_symlink(fs::path(PALLEMO_GIMP3_SYSTEM_PLUGINS) / "python-eval", plugins / "python-eval");
  std::ofstream(dir / "profile" / "gimprc") << "(plug-in-path \"" << plugins.string() << "\")\n";
}

// gimp-console-3.0 on the prelude and `cases` (Python), with `env` before it on the command line.
gimptest::Run run_gimp(const fs::path &dir, const std::string &cases, const std::string &env = "") {
  std::ofstream(dir / "batch.py") << "exec(open(" << gimptest::quoted(PALLEMO_GIMP3_PRELUDE) << ").read())\n" << cases;
  // A GIMP that hangs is ended with its plug-ins (timeout signals its whole process group).
  const std::string command = "cd " + gimptest::quoted(dir.string()) + " && " + env + " GIMP3_DIRECTORY=" +
                              gimptest::quoted((dir / "profile").string()) + " timeout -k 10 200 " +
                              PALLEMO_GIMP3_CONSOLE + " -i -d -f -n --quit --batch-interpreter python-fu-eval" +
                              " -b 'exec(open(\"batch.py\").read())'";
  return gimptest::run_logged(command, (dir / "gimp.log").string());
}

// The line a case said ("NAME: ..."), or "".
std::string said(const std::string &output, const std::string &name) {
  const std::string head = name + ": ";
  for (std::size_t at = output.find(head); at != std::string::npos; at = output.find(head, at + 1))
    if (at == 0 || output[at - 1] == '\n') return output.substr(at + head.size(), output.find('\n', at) - at - head.size());
  return "";
}

std::string file_arg(const fs::path &dir, const std::string &file, int samples) {
  return "(" + gimptest::quoted((dir / file).string()) + ", " + std::to_string(kW) + ", " + std::to_string(kH) + ", " +
         std::to_string(samples) + ")";
}

// One merge down of the main run: pictures, procedure, placement, coverage and what is selected.
struct Case {
  std::string name, func, kind;  // kind: "rgb" or "grey"
  bool lower_alpha = true;
  int x = 0, y = 0, upper_opacity = 100, lower_opacity = 100;
  bool upper_mask = false, lower_mask = false;
  std::string extra = "";  // further arguments of merge_case
  bool upper_alpha = true;
};

int channels(const std::string &kind) { return kind == "rgb" ? 3 : 1; }
std::string lower_file(const Case &c) { return c.kind + (c.lower_alpha ? "-lower-alpha" : "-lower"); }
// An upper layer without alpha is the other lower picture without alpha.
std::string upper_file(const Case &c) { return c.kind + (c.upper_alpha ? "-upper" : "-lower"); }

const Case kCases[] = {
    // The same bytes as pallemo-host: both functions, RGB and grey, lower alpha or none.
    {"rgb-niti", "niti", "rgb", false},
    {"rgb-niti-alpha", "niti", "rgb", true},
    {"rgb-gray", "gray", "rgb", false},
    {"rgb-gray-alpha", "gray", "rgb", true},
    {"grey-niti", "niti", "grey", false},
    {"grey-niti-alpha", "niti", "grey", true},
    {"grey-gray", "gray", "grey", false},
    {"grey-gray-alpha", "gray", "grey", true},
    // Partly outside the lower layer, on either side, and half opaque.
    {"rgb-offset", "gray", "rgb", false, 25, 15},
    {"grey-offset-alpha", "niti", "grey", true, -4, 17},
    {"rgb-opacity-alpha", "gray", "rgb", true, 0, 0, 50},
    // Masks of every value on both layers with opacities of their own (a lower layer without
    // alpha gains one and is merged), and the mask selected instead of its layer.
    {"mask-rgb-alpha", "gray", "rgb", true, 3, -2, 37, 61, true, true},
    {"mask-rgb-opaque", "niti", "rgb", false, 0, 0, 61, 83, true, true},
    {"mask-grey-alpha", "niti", "grey", true, 0, 0, 83, 37, true, true},
    {"mask-grey-opaque", "gray", "grey", false, 0, 0, 100, 61, false, true},
    {"mask-selected", "gray", "rgb", true, 0, 0, 100, 100, true, false, ", select='mask'"},
    // An embedded profile of other primaries, in both 8-bit precisions: the stored bytes merged.
    {"profile-alpha", "gray", "rgb", true, 0, 0, 100, 100, false, false, ", profile=True"},
    {"profile-opaque", "niti", "rgb", false, 0, 0, 100, 100, false, false, ", profile=True"},
    {"profile-perceptual", "gray", "rgb", true, 0, 0, 100, 100, false, false,
     ", profile=True, precision=Gimp.Precision.U8_PERCEPTUAL"},
    {"perceptual", "niti", "grey", true, 0, 0, 100, 100, false, false, ", precision=Gimp.Precision.U8_PERCEPTUAL"},
    // An upper layer without alpha, and a call as from the menu (with its progress).
    {"rgb-upper-opaque", "niti", "rgb", true, 3, 4, 60, 100, false, false, "", false},
    {"grey-upper-opaque", "gray", "grey", true, 0, 0, 100, 100, false, false, "", false},
    {"interactive", "gray", "rgb", true, 0, 0, 100, 100, false, false, ", interactive=True"},
    // A selection does not limit Merge Down: the whole layer is merged, the selection kept.
    {"selection", "gray", "rgb", true, 2, 3, 100, 100, false, false, ", selection=(5, 5, 10, 8)"},
    // Non-destructive filters on either layer: merged as GIMP shows them.
    {"filters", "gray", "rgb", true, 0, 0, 100, 100, false, false,
     ", upper_filter='gegl:invert-gamma', lower_filter='gegl:invert-linear'"},
    {"filters-grey-opaque", "gray", "grey", false, 0, 0, 100, 100, false, false, ", upper_filter='gegl:invert-gamma'"},
};

// Refusals: what is done to the image, and what the message says.
struct Refusal {
  const char *name, *how, *says;
};
const Refusal kRefusals[] = {
    {"refused-16-bit", "16-bit", "8-bit non-linear or perceptual"},
    {"refused-linear", "linear", "Image > Precision > Non-Linear"},
    {"refused-hidden", "hidden", "the layer is hidden"},
    {"refused-lower-group", "lower-group", "a layer is not merged down into a layer group"},
    {"refused-upper-group", "upper-group", "pallemo merges a layer (not a group or a mask) down"},
    {"refused-locked", "locked", "the layer to merge into is locked"},
};

// The cases compared with GIMP 3's own Merge Down, where Normal mode and "gray" must agree: name,
// lower file, and what is done to both images (a Python expression of i, l, u: the image, the
// lower layer, the upper layer).
struct Agreement {
  const char *name, *lower, *prep;
};
const Agreement kAgreementCases[] = {
    {"agree-upper-mask", "agree-lower", "u.add_mask(u.create_mask(Gimp.AddMaskType.ALPHA_TRANSFER))"},
    {"agree-upper-mask-black", "agree-lower", "u.add_mask(u.create_mask(Gimp.AddMaskType.BLACK))"},
    {"agree-upper-mask-off", "agree-lower",
     "(u.add_mask(u.create_mask(Gimp.AddMaskType.BLACK)), u.set_apply_mask(False))"},
    {"agree-upper-hidden", "agree-lower", "u.set_visible(False)"},
    {"agree-lower-mask", "agree-lower", "l.add_mask(l.create_mask(Gimp.AddMaskType.ALPHA_TRANSFER))"},
    {"agree-lower-mask-white-no-alpha", "agree-opaque", "l.add_mask(l.create_mask(Gimp.AddMaskType.WHITE))"},
    {"agree-lower-mask-off", "agree-lower",
     "(l.add_mask(l.create_mask(Gimp.AddMaskType.BLACK)), l.set_apply_mask(False))"},
    {"agree-lower-lock-alpha", "agree-lower", "l.set_lock_alpha(True)"},
    {"agree-lower-opacity", "agree-lower", "l.set_opacity(50)"},
    {"agree-lower-opacity-no-alpha", "agree-opaque", "l.set_opacity(50)"},
    {"agree-selection", "agree-lower", "i.select_rectangle(Gimp.ChannelOps.REPLACE, 5, 5, 10, 8)"},
    // Both layers in a layer group: merged there, the group left.
    {"agree-in-group", "agree-lower",
     "(lambda g: (i.insert_layer(g, None, 0), i.reorder_item(l, g, 0), i.reorder_item(u, g, 0)))"
     "(Gimp.GroupLayer.new(i, 'group'))"},
    // A hidden layer between: both merge into the visible one beneath it.
    {"agree-hidden-between", "agree-lower",
     "(lambda h: (i.insert_layer(h, None, 1), h.set_visible(False), h.fill(Gimp.FillType.WHITE)))(l.copy())"},
};

class Gimp3Plugin : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::string(PALLEMO_GIMP3_CONSOLE).empty()) return;
    dir_ = new fs::path(fs::temp_directory_path() / ("pallemo-gimp3-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    make_profile(*dir_);
    for (const char *kind : {"rgb", "grey"}) {
      const int ch = channels(kind);
      int seed = 10 * ch;
      for (const auto &[file, samples] : {std::pair<std::string, int>{"-lower", ch}, {"-lower-alpha", ch + 1}, {"-upper", ch + 1}}) {
        const Picture p = gimptest::noise(kW, kH, samples, std::uint32_t(++seed));
        write_raw(*dir_ / (kind + file + ".raw"), p.samples);
        pngfiles::write((*dir_ / (kind + file + ".png")).string(), p);
      }
    }
    const gimptest::Agreement agree = gimptest::agreement_pictures(kW, kH);
    write_raw(*dir_ / "agree-upper.raw", agree.upper.samples);
    write_raw(*dir_ / "agree-lower.raw", agree.lower.samples);
    write_raw(*dir_ / "agree-opaque.raw", agree.opaque.samples);
    write_raw(*dir_ / "upper-mask.raw", gimptest::mask_plane(kW, kH, 25));
    write_raw(*dir_ / "lower-mask.raw", gimptest::mask_plane(kW, kH, 26));
    std::ostringstream program;
    for (const Case &c : kCases) {
      const int ch = channels(c.kind);
      program << "merge_case('" << c.name << "', 'plug-in-pallemo-merge-down-" << c.func << "', "
              << file_arg(*dir_, lower_file(c) + ".raw", ch + (c.lower_alpha ? 1 : 0)) << ", "
              << file_arg(*dir_, upper_file(c) + ".raw", ch + (c.upper_alpha ? 1 : 0)) << ", " << c.x << ", " << c.y << ", " << c.upper_opacity
              << ", " << c.lower_opacity;
      if (c.upper_mask) program << ", upper_mask=" << gimptest::quoted((*dir_ / "upper-mask.raw").string());
      if (c.lower_mask) program << ", lower_mask=" << gimptest::quoted((*dir_ / "lower-mask.raw").string());
      program << c.extra << ")\n";
    }
    for (const Refusal &r : kRefusals)
      program << "refusal_case('" << r.name << "', 'plug-in-pallemo-merge-down-gray', "
              << file_arg(*dir_, "rgb-lower-alpha.raw", 4) << ", " << file_arg(*dir_, "rgb-upper.raw", 4) << ", '"
              << r.how << "')\n";
    // Several layers selected: refused, both left.
    program << "refusal_case('refused-several', 'plug-in-pallemo-merge-down-niti', "
            << file_arg(*dir_, "rgb-lower-alpha.raw", 4) << ", " << file_arg(*dir_, "rgb-upper.raw", 4) << ", 'several')\n";
    for (const Agreement &a : kAgreementCases)
      program << "agree_case('" << a.name << "', 'plug-in-pallemo-merge-down-gray', "
              << file_arg(*dir_, std::string(a.lower) + ".raw", std::string(a.lower) == "agree-opaque" ? 3 : 4) << ", "
              << file_arg(*dir_, "agree-upper.raw", 4) << ", lambda i, l, u: " << a.prep << ")\n";
    program << "labels(['niti', 'gray'])\n";
    run_ = new gimptest::Run(run_gimp(*dir_, program.str()));
  }

  static void TearDownTestSuite() {
    if (dir_ && !std::getenv("PALLEMO_KEEP_GIMP_FILES")) fs::remove_all(*dir_);
    delete dir_;
    delete run_;
  }

  void SetUp() override {
    if (std::string(PALLEMO_GIMP3_CONSOLE).empty()) GTEST_SKIP() << "GIMP 3 (gimp-console-3.0) is not installed";
    ASSERT_EQ(run_->status, 0) << run_->output;
  }

  static Case find(const std::string &name) {
    for (const Case &c : kCases)
      if (c.name == name) return c;
    throw std::runtime_error("no case " + name);
  }

  // A case's result as the plug-in left it, and as the rule gives it.
  static Picture got(const Case &c) {
    const std::string line = said(run_->output, c.name);
    const std::size_t at = line.find("samples ");
    const int samples = at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 8);
    return raw_picture(*dir_ / (c.name + ".out.raw"), kW, kH, samples);
  }
  static Picture want(const Case &c, const Picture &upper, const Picture &lower) {
    Cover uc{c.upper_opacity, {}}, lc{c.lower_opacity, {}};
    if (c.upper_mask) uc.mask = read_raw(*dir_ / "upper-mask.raw");
    if (c.lower_mask) lc.mask = read_raw(*dir_ / "lower-mask.raw");
    return gimptest::merge_down(lower, lc, upper, uc, c.x, c.y, c.func == "gray");
  }
  static Picture input(const std::string &file, int samples) { return raw_picture(*dir_ / file, kW, kH, samples); }

  static fs::path *dir_;
  static gimptest::Run *run_;
};

fs::path *Gimp3Plugin::dir_ = nullptr;
gimptest::Run *Gimp3Plugin::run_ = nullptr;

// RGB and grey, both functions, with and without lower alpha: the same bytes as pallemo-host,
// the upper layer gone.
TEST_F(Gimp3Plugin, MergesDownAsPallemoHostComposites) {
  for (const Case &c : kCases) {
    if (c.x || c.y || c.upper_opacity != 100 || c.lower_opacity != 100 || c.upper_mask || c.lower_mask || !c.extra.empty())
      continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(said(run_->output, c.name).rfind("success; layers 1;", 0), 0u) << said(run_->output, c.name);
    const Picture host = gimptest::host((*dir_ / (lower_file(c) + ".png")).string(),
                                        (*dir_ / (upper_file(c) + ".png")).string(), c.lower_alpha, c.func,
                                        (*dir_ / (c.name + ".host.png")).string());
    const Picture result = got(c);
    EXPECT_EQ(result.channels, host.channels);
    EXPECT_EQ(gimptest::differences(result.samples, host.samples), "");
  }
}

// Offsets partly outside, opacities, masks of every value on both layers, the mask selected, an
// embedded non-sRGB profile and perceptual precision: the formulas' bytes, and a result without
// mask at full opacity.
TEST_F(Gimp3Plugin, CoverageOffsetsAndProfilesFollowTheFormulas) {
  for (const Case &c : kCases) {
    if (c.extra.find("filter") != std::string::npos) continue;
    SCOPED_TRACE(c.name);
    const std::string line = said(run_->output, c.name);
    EXPECT_EQ(line.rfind("success; layers 1; mask none; opacity 100;", 0), 0u) << line;
    const int ch = channels(c.kind);
    const Picture w = want(c, input(upper_file(c) + ".raw", ch + (c.upper_alpha ? 1 : 0)),
                           input(lower_file(c) + ".raw", ch + (c.lower_alpha ? 1 : 0)));
    const Picture result = got(c);
    EXPECT_EQ(result.channels, w.channels);
    EXPECT_EQ(gimptest::differences(result.samples, w.samples), "");
  }
}

TEST_F(Gimp3Plugin, SelectionIsKept) {
  EXPECT_EQ(said(run_->output, "selection selection"), "True 5 5 15 13") << run_->output;
}

// Non-destructive filters: the result is the merge of what GIMP shows (each layer's filters
// merged into a copy by GIMP itself), not of the buffers beneath the filters.
TEST_F(Gimp3Plugin, FiltersAreMergedFirst) {
  for (const char *name : {"filters", "filters-grey-opaque"}) {
    SCOPED_TRACE(name);
    const Case c = find(name);
    const int ch = channels(c.kind), lower_samples = ch + (c.lower_alpha ? 1 : 0);
    const Picture upper = input(c.kind + "-upper.raw", ch + 1), lower = input(lower_file(c) + ".raw", lower_samples);
    const Picture filtered_upper = input(c.name + ".upper.raw", ch + 1);
    const bool lower_filtered = c.extra.find("lower_filter") != std::string::npos;
    const Picture filtered_lower = lower_filtered ? input(c.name + ".lower.raw", lower_samples) : lower;
    // The filters change the pixels, or the case would show nothing.
    EXPECT_NE(filtered_upper.samples, upper.samples);
    if (lower_filtered) {
      EXPECT_NE(filtered_lower.samples, lower.samples);
    }
    EXPECT_EQ(said(run_->output, c.name).rfind("success; layers 1;", 0), 0u) << said(run_->output, c.name);
    const Picture result = got(c), w = want(c, filtered_upper, filtered_lower);
    EXPECT_EQ(result.channels, w.channels);
    EXPECT_EQ(gimptest::differences(result.samples, w.samples), "");
  }
}

// What Merge Down refuses, other precisions, groups and several selected layers: refused with
// the plug-in's words, both layers left, byte for byte.
TEST_F(Gimp3Plugin, RefusalsLeaveTheImageAsItWas) {
  std::vector<Refusal> all(std::begin(kRefusals), std::end(kRefusals));
  all.push_back({"refused-several", "several", "2 layers are selected, select only the layer to merge"});
  for (const Refusal &r : all) {
    SCOPED_TRACE(r.name);
    const std::string line = said(run_->output, r.name);
    EXPECT_EQ(line.rfind("execution-error; layers 2;", 0), 0u) << line;
    EXPECT_NE(line.find(r.says), std::string::npos) << line;
    for (int i = 0; i < 2; ++i) {
      const auto before = read_raw(*dir_ / (std::string(r.name) + ".before-" + std::to_string(i) + ".raw"));
      EXPECT_FALSE(before.empty());
      EXPECT_EQ(read_raw(*dir_ / (std::string(r.name) + ".after-" + std::to_string(i) + ".raw")), before);
    }
  }
}

// Masks, a hidden upper layer, a hidden layer between, locked alpha, the lower layer's opacity and
// a selection, as GIMP 3's own Merge Down takes them: the same bytes, the same layers left, and
// the same refusals.
TEST_F(Gimp3Plugin, AgreesWithGimpsMergeDownInNormalMode) {
  for (const Agreement &a : kAgreementCases) {
    SCOPED_TRACE(a.name);
    const std::string theirs = said(run_->output, std::string(a.name) + " gimp"),
                      ours = said(run_->output, std::string(a.name) + " pallemo");
    ASSERT_FALSE(theirs.empty()) << run_->output;
    ASSERT_FALSE(ours.empty()) << run_->output;
    // "STATUS; layers N; samples N; ...": the layers left and the result's samples alike.
    auto counts = [](const std::string &line) {
      const std::size_t at = line.find("; layers ");
      return line.substr(at, line.find(';', line.find("samples")) - at);
    };
    EXPECT_EQ(counts(ours), counts(theirs)) << ours << "\n" << theirs;
    EXPECT_EQ(gimptest::differences(read_raw(*dir_ / (std::string(a.name) + ".pallemo.raw")),
                                    read_raw(*dir_ / (std::string(a.name) + ".gimp.raw"))),
              "");
  }
  // The hidden upper layer is refused by both: two layers left.
  EXPECT_NE(said(run_->output, "agree-upper-hidden gimp").find("layers 2;"), std::string::npos) << run_->output;
}

// One procedure per catalogue entry, labelled with its display name and its key, under Layer.
TEST_F(Gimp3Plugin, RegistersAProcedurePerBlendFunction) {
  EXPECT_EQ(said(run_->output, "label niti"), "_1 二値化（修正版） (niti) in <Image>/Layer/pallemo") << run_->output;
  EXPECT_EQ(said(run_->output, "label gray"), "_2 グレースケール化 (gray) in <Image>/Layer/pallemo") << run_->output;
}

// A module that is missing or incomplete, and a kit of another build: the call fails (or, where
// GIMP first queries the plug-in, no procedure is offered) with a message that names the file.
class Gimp3ModuleProblems : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string(PALLEMO_GIMP3_CONSOLE).empty()) GTEST_SKIP() << "GIMP 3 (gimp-console-3.0) is not installed";
    dir_ = fs::temp_directory_path() / ("pallemo-gimp3-problems-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_raw(dir_ / "lower.raw", gimptest::noise(kW, kH, 4, 1).samples);
    write_raw(dir_ / "upper.raw", gimptest::noise(kW, kH, 4, 2).samples);
    call_ = "merge_case('call', 'plug-in-pallemo-merge-down-niti', " + file_arg(dir_, "lower.raw", 4) + ", " +
            file_arg(dir_, "upper.raw", 4) + ")\n";
  }
  void TearDown() override {
    if (!dir_.empty() && !std::getenv("PALLEMO_KEEP_GIMP_FILES")) fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string call_;
};

TEST_F(Gimp3ModuleProblems, AfterTheQueryTheCallFailsNamingTheFile) {
  make_profile(dir_);
  // The first run queries the plug-in with the module beside it, and registers its procedures.
  const gimptest::Run first = run_gimp(dir_, "labels(['niti'])\n");
  ASSERT_EQ(first.status, 0) << first.output;
  ASSERT_NE(said(first.output, "label niti"), "none") << first.output;
  struct Problem {
    std::string env, says;
  };
  const std::string missing = (dir_ / "nowhere" / "pallemo.so").string();
  const Problem problems[] = {{"PALLEMO_MODULE=" + gimptest::quoted(missing), missing},
                              {"PALLEMO_MODULE=" + gimptest::quoted(PALLEMO_PARTIAL_MODULE_PATH), "no export named"}};
  for (const Problem &p : problems) {
    SCOPED_TRACE(p.env);
    const gimptest::Run r = run_gimp(dir_, call_, p.env);
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string line = said(r.output, "call");
    EXPECT_EQ(line.rfind("execution-error; layers 2;", 0), 0u) << r.output;
    EXPECT_NE(line.find(p.says), std::string::npos) << r.output;
  }
  // A kit of another build put in the plug-in's folder afterwards.
  fs::copy_file(PALLEMO_OTHER_KIT_PATH, dir_ / "profile" / "plug-ins" / "pallemo-gimp3" / "pallemo_kit.so",
                fs::copy_options::overwrite_existing);
  const gimptest::Run r = run_gimp(dir_, call_);
  const std::string line = said(r.output, "call");
  EXPECT_EQ(line.rfind("execution-error; layers 2;", 0), 0u) << r.output;
  EXPECT_NE(line.find("pallemo_kit.so is of another build (pallemo-kit 0.0.0+another-build)"), std::string::npos) << r.output;
}

TEST_F(Gimp3ModuleProblems, AtTheQueryNoProcedureIsOfferedAndTheReasonSaid) {
  struct Problem {
    std::string kit, env, says;
  };
  const std::string missing = (dir_ / "nowhere" / "pallemo.so").string();
  const Problem problems[] = {{PALLEMO_KIT_PATH, "PALLEMO_MODULE=" + gimptest::quoted(missing), "pallemo: " + missing},
                              {PALLEMO_OTHER_KIT_PATH, "", "is of another build (pallemo-kit 0.0.0+another-build)"}};
  for (const Problem &p : problems) {
    SCOPED_TRACE(p.says);
    make_profile(dir_, p.kit);
    const gimptest::Run r = run_gimp(dir_, "labels(['niti'])\n", p.env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(said(r.output, "label niti"), "none") << r.output;
    EXPECT_NE(r.output.find(p.says), std::string::npos) << r.output;
  }
}

// GIMP's interface language ($LANGUAGE, as GIMP passes it to its plug-ins): the plug-in's
// refusals in Japanese where it is Japanese.
class Gimp3Languages : public Gimp3ModuleProblems {};

TEST_F(Gimp3Languages, RefusalsInTheInterfaceLanguage) {
  make_profile(dir_);
  struct Language {
    const char *env, *hidden, *linear;
  };
  const Language languages[] = {
      {"LANGUAGE=ja", "レイヤーが非表示です。下のレイヤーと統合できるのは表示されているレイヤーだけです",
       "画像 > 精度 > 8 ビット整数、画像 > 精度 > 非線形 で画像を変換"},
      {"LANGUAGE=ja_JP:en", "レイヤーが非表示です。", "pallemo は 8 ビットの非線形"},
      {"LANGUAGE=en", "the layer is hidden: only a visible layer is merged down", "Image > Precision > Non-Linear"},
  };
  std::string program;
  for (const char *how : {"hidden", "linear"})
    program += std::string("refusal_case('") + how + "', 'plug-in-pallemo-merge-down-gray', " +
               file_arg(dir_, "lower.raw", 4) + ", " + file_arg(dir_, "upper.raw", 4) + ", '" + how + "')\n";
  for (const Language &l : languages) {
    SCOPED_TRACE(l.env);
    const gimptest::Run r = run_gimp(dir_, program, l.env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(said(r.output, "hidden").find(l.hidden), std::string::npos) << r.output;
    EXPECT_NE(said(r.output, "linear").find(l.linear), std::string::npos) << r.output;
  }
}

}  // namespace
