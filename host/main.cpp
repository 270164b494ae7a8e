// pallemo-host: composites PNG images through the pallemo module, loaded at run time the way a
// host application loads it.
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "demo.h"
#include "image.h"
#include "catalogue.h"
#include "coverage.h"
#include "printable.h"
#include "module_file.h"
#include "locate.h"
#include "module_loader.h"
#include "output_file.h"
#include "stream.h"

namespace {

using pallemo_host::Image;

// Exit statuses: 1 for a failure, 2 for a command line that cannot be run.
constexpr int kFailed = 1, kUsageError = 2;

struct Options {
  std::string module;
  unsigned threads = 0;  // 0: one per processor the program may run on
  int compression = 6;
  bool verbose = false, quiet = false, raw = false;
  std::string command, func;
  std::string x = "0", y = "0", opacity = "100";  // as given, checked by place_and_opacity
  std::string format;  // --format, else by the output's name
  int quality = 0;
  bool lossless = false;
  std::vector<std::string> files;  // the command's operands
};

int usage_error(const std::string &message) {
  std::fprintf(stderr, "pallemo-host: %s (see pallemo-host --help)\n", pallemo_hostkit::printable(message).c_str());
  return kUsageError;
}

int failure(const std::string &message) {
  std::fprintf(stderr, "pallemo-host: %s\n", pallemo_hostkit::printable(message).c_str());
  return kFailed;
}

int run_list(const pallemo_hostkit::Module &module, bool raw) {
  for (const pallemo_hostkit::CatalogueEntry &e : module.catalogue()) {
    // A module's strings are shown as file names are: its bytes cannot reach the terminal raw.
    std::printf("%d  %s  %s", int(e.index), e.key.empty() ? "(none)" : pallemo_hostkit::printable(e.key).c_str(),
                e.name.empty() && !e.name_sjis.empty() ? "?" : pallemo_hostkit::printable(e.name).c_str());
    if (raw) {
      std::printf(" ");
      for (unsigned char c : e.name_sjis) std::printf(" %02X", unsigned(c));
    }
    std::printf("\n");
  }
  return 0;
}

// What --verbose shows of a run.
void print_report(const pallemo_host::StreamReport &report, const pallemo_host::StreamJob &job) {
  for (pallemo_host::Role r : {pallemo_host::kLayer, pallemo_host::kBelow})
    if (report.interlaced[r])
      std::fprintf(stderr, "%s is interlaced: read whole before compositing\n",
                   pallemo_hostkit::printable(job.inputs[r]).c_str());
  const double pixels = double(report.width) * report.height;
  std::fprintf(stderr,
               "%s: %ux%u in %u bands of %u rows on %u threads: %.3f ms (%.1f Mpixel/s); "
               "thread time: read %.3f ms, composite %.3f ms, encode %.3f ms\n",
               pallemo_hostkit::printable(job.output).c_str(), report.width, report.height, report.bands, report.band_rows,
               report.threads, report.wall * 1e3, pixels / report.wall / 1e6, report.read * 1e3,
               report.composite * 1e3, report.encode * 1e3);
}

// A run of `command` with the options every run shares, its inputs as the command line gives
// them: blend CANVAS LAYER, merge UPPER LOWER. From here on they go by their roles.
pallemo_host::StreamJob job_for(const Options &o, pallemo_host::Command command, int func, std::string first,
                                std::string second, std::string output) {
  pallemo_host::StreamJob job;
  job.command = command;
  job.func = func;
  const bool blend = command == pallemo_host::Command::blend;
  job.inputs[pallemo_host::kLayer] = std::move(blend ? second : first);
  job.inputs[pallemo_host::kBelow] = std::move(blend ? first : second);
  job.output = std::move(output);
  job.threads = o.threads;
  job.level = o.compression;
  return job;
}

// A place as the command line gives it: a whole number of 64 bits. An empty string where it is
// one, else why not.
std::string parse_place(const char *option, const std::string &text, std::int64_t &v) {
  std::size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (text.size() == at || text.find_first_not_of("0123456789", at) != std::string::npos)
    return std::string(option) + " must be an integer, not " + text;
  errno = 0;
  v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE)
    return std::string(option) + " is out of range: " + text + " is not from " +
           std::to_string(std::numeric_limits<std::int64_t>::min()) + " to " +
           std::to_string(std::numeric_limits<std::int64_t>::max());
  return "";
}

// The layer's place and opacity byte from the command line into `job`; an empty string, or the
// one problem found.
std::string place_and_opacity(const Options &o, pallemo_host::StreamJob &job) {
  for (const auto &[option, text, v] : {std::tuple{"--x", &o.x, &job.x}, std::tuple{"--y", &o.y, &job.y}})
    if (std::string problem = parse_place(option, *text, *v); !problem.empty()) return problem;
  char *end = nullptr;
  const double percent = o.opacity.empty() || std::isspace(static_cast<unsigned char>(o.opacity[0]))
                             ? NAN
                             : std::strtod(o.opacity.c_str(), &end);
  if (!end || *end) return "--opacity must be a number from 0 to 100, not " + o.opacity;
  if (!(percent >= 0 && percent <= 100)) return "--opacity must be from 0 to 100, not " + o.opacity;
  job.opacity = pallemo_hostkit::opacity_from_percent(percent);
  return "";
}

int run_composite(const pallemo_hostkit::Module &module, const std::string &module_file, const Options &o) {
  if (o.files.size() != 3) return usage_error(o.command + " needs two input files and an output file");
  if (o.func.empty()) return usage_error(o.command + " needs --func");
  if (o.files[0] == "-" && o.files[1] == "-") return usage_error("only one input can be standard input");
  // Written into, the mapped module would change under the running code.
  std::error_code ec;
  if (o.files[2] != "-" && std::filesystem::equivalent(o.files[2], module_file, ec))
    return failure(o.files[2] + ": is the module in use; not written over");
  const int func = pallemo_hostkit::find_blend_func(module.catalogue(), o.func);
  if (func < 0)
    return usage_error("unknown blend function " + o.func + " (known: " + pallemo_hostkit::known_keys(module.catalogue()) +
                       ")");
  pallemo_host::StreamJob job =
      job_for(o, o.command == "blend" ? pallemo_host::Command::blend : pallemo_host::Command::merge, func,
              o.files[0], o.files[1], o.files[2]);
  job.progress = !o.quiet && isatty(STDERR_FILENO);
  if (const std::string problem = place_and_opacity(o, job); !problem.empty()) return usage_error(problem);
  if (!o.format.empty()) {
    if (!pallemo_host::format_by_word(o.format, job.format))
      return usage_error("unknown format " + o.format + " (known: png, jpeg, tiff, webp, heif, avif, jxl)");
  } else {
    job.format = pallemo_host::format_of_name(o.files[2]);
  }
  job.save.quality = o.quality;
  job.save.lossless = o.lossless;
  job.save.threads = o.threads;
  using pallemo_host::Format;
  if (o.quality && (job.format == Format::png || job.format == Format::tiff || o.lossless))
    return usage_error(std::string("--quality is for lossy JPEG, WebP, HEIF, AVIF and JPEG XL; ") +
                       pallemo_host::format_name(job.format) + (o.lossless ? " with --lossless" : "") +
                       " is written without loss");
  // libvips 8.14 writes HEIF and AVIF through YCbCr even when asked for no loss: lossy only.
  if (o.lossless && job.format != Format::webp && job.format != Format::jxl)
    return usage_error(std::string("--lossless is for WebP and JPEG XL; ") + pallemo_host::format_name(job.format) +
                       (job.format == Format::png || job.format == Format::tiff ? " is always written without loss"
                                                                                : " is always lossy"));

  pallemo_host::StreamReport report;
  std::string error;
  const bool ok = pallemo_host::composite_files(module.exports(), job, report, error);
  pallemo_host::shut_down_vips();
  for (const std::string &w : report.warnings)
    std::fprintf(stderr, "pallemo-host: warning: %s\n", pallemo_hostkit::printable(w).c_str());
  if (!ok) return failure(error);
  if (o.verbose) print_report(report, job);
  return 0;
}

// The built-in pictures written into the folder, composited there from file to file with both
// functions through both exports, and shown side by side.
int run_demo(const pallemo_hostkit::Module &module, const Options &o) {
  if (o.files.size() > 1) return usage_error("demo takes at most one folder");
  const std::string dir = o.files.empty() ? "demo" : o.files[0];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failure(dir + ": " + ec.message());
  const auto in_dir = [&](const char *name) { return (std::filesystem::path(dir) / name).string(); };

  const std::uint32_t w = 320, h = 200;
  const Image pictures[] = {pallemo_host::demo_canvas(w, h, false), pallemo_host::demo_layer(w, h),
                            pallemo_host::demo_canvas(w, h, true)};
  const char *const picture_files[] = {"canvas.png", "layer.png", "lower.png"};
  std::string error;
  for (int i = 0; i < 3; ++i) {
    if (!pallemo_host::write_png(in_dir(picture_files[i]), pictures[i], o.compression, error))
      return failure(error);
    std::printf("%s\n", pallemo_hostkit::printable(in_dir(picture_files[i])).c_str());
  }

  struct Result {
    const char *file;
    pallemo_host::Command command;
    const char *func, *first, *second;
  };
  const Result results[] = {
      {"blend-niti.png", pallemo_host::Command::blend, "niti", "canvas.png", "layer.png"},
      {"blend-gray.png", pallemo_host::Command::blend, "gray", "canvas.png", "layer.png"},
      {"merge-niti.png", pallemo_host::Command::merge, "niti", "layer.png", "lower.png"},
      {"merge-gray.png", pallemo_host::Command::merge, "gray", "layer.png", "lower.png"},
  };
  Image shown[4];
  for (int i = 0; i < 4; ++i) {
    const Result &r = results[i];
    const int func = pallemo_hostkit::find_blend_func(module.catalogue(), r.func);
    if (func < 0) return failure(std::string("the module has no blend function ") + r.func);
    const pallemo_host::StreamJob job =
        job_for(o, r.command, func, in_dir(r.first), in_dir(r.second), in_dir(r.file));
    pallemo_host::StreamReport report;
    if (!pallemo_host::composite_files(module.exports(), job, report, error) ||
        !pallemo_host::read_png(job.output, shown[i], error))
      return failure(error);
    if (o.verbose) print_report(report, job);
    std::printf("%s\n", pallemo_hostkit::printable(job.output).c_str());
  }
  // Row by row: the inputs of blend and its results, then those of merge.
  const Image sheet = pallemo_host::contact_sheet({&pictures[0], &pictures[1], &shown[0], &shown[1],
                                                   &pictures[2], &pictures[1], &shown[2], &shown[3]},
                                                  4);
  if (!pallemo_host::write_png(in_dir("demo.png"), sheet, o.compression, error)) return failure(error);
  std::printf("%s\n", pallemo_hostkit::printable(in_dir("demo.png")).c_str());
  return 0;
}

// The module --module names, else $PALLEMO_MODULE, else the one beside this program, or else
// where an installation puts it.
std::string module_path(const Options &o) {
#ifdef PALLEMO_INSTALLED_MODULE_DIR
  const std::string installed = pallemo_hostkit::executable_dir() + PALLEMO_INSTALLED_MODULE_DIR;
#else
  const std::string installed;
#endif
  return pallemo_hostkit::locate_module(o.module, pallemo_hostkit::executable_dir(), installed);
}

const char kFuncHelp[] = "F is a blend function's key (niti, gray) or index (0, 1).";

// The command line into `o`; returns -1 to go on, or the status to exit with.
int parse(int argc, char **argv, Options &o) {
  CLI::App app("Composites pictures (PNG; JPEG, TIFF, WebP, HEIF and more where built with libvips) through "
               "the pallemo module, loaded at run time the way a host application loads it.",
               "pallemo-host");
  app.set_version_flag("--version", std::string("pallemo-host ") + PALLEMO_VERSION, "Print the version");
  app.add_option("--module", o.module,
                 "The module to load (default: $PALLEMO_MODULE, else the one beside this program, or the "
                 "installed one)")
      ->type_name("PATH");
  app.add_option("--threads", o.threads,
                 "Read, composite and compress on N threads (default and most: one per processor it may run on)")
      ->type_name("N")
      ->check(CLI::Range(1u, 999999u));
  app.add_option("--compression", o.compression,
                 "zlib's level for the PNG written, 0 (none, fastest) to 9 (smallest); 6, as libpng's, "
                 "by default")
      ->type_name("N")
      ->check(CLI::Range(0, 9));
  app.add_flag("--verbose", o.verbose, "Print the size, bands, threads and times of each run");
  app.add_flag("-q,--quiet", o.quiet, "No progress line (shown only on a terminal, for runs of over a second)");
  // Options of the program may also follow the command; what nobody takes is reported below.
  app.allow_extras();
  // One command: once it is given, every further word is its operand, so a file may be named
  // "list" or "merge".
  app.require_subcommand(-1);

  CLI::App *list = app.add_subcommand("list", "The module's blend functions: index, key, display name");
  list->add_flag("--raw", o.raw, "Also the display name's Shift_JIS bytes");
  const std::pair<const char *, const char *> composites[] = {
      {"blend", "Apply LAYER (with its alpha) to the opaque CANVAS; CANVAS's own alpha is kept"},
      {"merge", "Combine two layers with alpha, UPPER over LOWER, into OUT"}};
  for (const auto &c : composites) {
    CLI::App *sub = app.add_subcommand(c.first, c.second);
    sub->add_option("--func", o.func, "The blend function")->type_name("F");
    sub->add_option("--x", o.x, "Where the layer's left edge lies on the image below, in pixels; "
                                "negative or past its edge allowed (default 0)")
        ->type_name("N");
    sub->add_option("--y", o.y, "Where the layer's top edge lies on the image below (default 0)")->type_name("N");
    sub->add_option("--opacity", o.opacity,
                    "The layer's opacity in percent, 0 to 100, which scales its alpha (default 100)")
        ->type_name("P");
    sub->add_option("--format", o.format,
                    "The output's format: png, jpeg, tiff, webp, heif, avif, jxl (default: by OUT's extension, "
                    "PNG for others and for standard output)")
        ->type_name("F");
    sub->add_option("--quality", o.quality, "JPEG, WebP, HEIF, AVIF and JPEG XL: the lossy quality, 1 to 100 "
                                            "(default: libvips's, 75 for JPEG and WebP)")
        ->type_name("Q")
        ->check(CLI::Range(1, 100));
    sub->add_flag("--lossless", o.lossless, "WebP and JPEG XL: written without loss");
    sub->add_option("files", o.files, std::string(c.first) == "blend" ? "CANVAS LAYER OUT" : "UPPER LOWER OUT")
        ->type_name("FILE");
    sub->footer(std::string(kFuncHelp) + "\nA FILE of - reads standard input or writes standard output.");
  }
  CLI::App *demo = app.add_subcommand("demo", "Composite built-in pictures with both functions through "
                                              "both exports into DIR (default demo/)");
  demo->add_option("dir", o.files, "DIR")->type_name("DIR");
  for (CLI::App *sub : app.get_subcommands({})) sub->fallthrough();

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success &e) {
    return app.exit(e);  // --help or --version, printed on standard output
  } catch (const CLI::ParseError &e) {
    return usage_error(e.what());
  }
  for (CLI::App *sub : app.get_subcommands())
    if (sub->parsed()) o.command = sub->get_name();
  for (const std::string &extra : app.remaining()) {
    if (extra.size() > 1 && extra[0] == '-') return usage_error("unknown option " + extra);
    return usage_error(o.command.empty() ? "unknown command " + extra : "unexpected operand " + extra);
  }
  if (o.command.empty()) return usage_error("no command given");
  if (app.count("--module") && o.module.empty()) return usage_error("--module needs a path");
  return -1;
}

int run(int argc, char **argv) {
  Options o;
  const int status = parse(argc, argv, o);
  if (status >= 0) return status;

  const std::string path = module_path(o);
  pallemo_hostkit::Module module;
  std::string error;
  if (!module.load(path, error)) return failure("cannot use module " + path + ": " + error);

  pallemo_host::guard_uncommitted_outputs();
  if (o.command == "list") return run_list(module, o.raw);
  if (o.command == "demo") return run_demo(module, o);
  return run_composite(module, pallemo_hostkit::module_path_of(path), o);
}

// What went to standard output (a catalogue, the help, the files demo wrote), flushed: a write
// that failed there fails a run that had not failed already.
int checked_output(int status) {
  errno = 0;
  if (status != 0 || (std::fflush(stdout) == 0 && !std::ferror(stdout))) return status;
  return failure(std::string("standard output: ") + std::strerror(errno ? errno : EIO));
}

}  // namespace

int main(int argc, char **argv) {
  int status;
  try {
    status = run(argc, argv);
  } catch (const std::bad_alloc &) {
    status = failure("out of memory");
  } catch (const std::exception &e) {
    status = failure(e.what());
  }
  return checked_output(status);
}
