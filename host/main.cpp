// pallemo-host: composites PNG images through the pallemo module, loaded at run time the way a
// host application loads it.
#include <iconv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "composite.h"
#include "demo.h"
#include "image.h"
#include "module_loader.h"

namespace {

using pallemo_host::Image;

const char kUsage[] =
    "usage: pallemo-host [--module PATH] [--threads N] [--compression N] [--verbose] COMMAND ...\n"
    "\n"
    "commands:\n"
    "  list [--raw]                                 the module's blend functions: index, key,\n"
    "                                               display name (--raw: also its Shift_JIS bytes)\n"
    "  blend --func F CANVAS.png LAYER.png OUT.png  apply LAYER (with its alpha) to the opaque CANVAS\n"
    "  merge --func F UPPER.png LOWER.png OUT.png   combine two layers with alpha into OUT\n"
    "  demo [DIR]                                   composite built-in pictures with both functions\n"
    "                                               through both exports into DIR (default demo/)\n"
    "\n"
    "F is a blend function's key (niti, gray) or index (0, 1).\n"
    "--module PATH   the module to load (default: the one beside this program, or the\n"
    "                installed one)\n"
    "--threads N     composite and compress row bands on N threads (default and most: one\n"
    "                per core)\n"
    "--compression N zlib's level for the PNG written, 0 (none, fastest) to 9 (smallest);\n"
    "                default 6, as libpng's\n"
    "--verbose       print decode, composite and encode times\n"
    "--version       print the version\n";

// Exit statuses: 1 for a failure, 2 for a command line that cannot be run.
constexpr int kFailed = 1, kUsageError = 2;

struct Options {
  std::string module;
  unsigned threads = 0;
  int compression = 6;
  bool verbose = false, raw = false, version = false, help = false;
  std::string func;
  std::vector<std::string> args;  // the command, then its operands
};

int usage_error(const std::string &message) {
  std::fprintf(stderr, "pallemo-host: %s (see pallemo-host --help)\n", message.c_str());
  return kUsageError;
}

int failure(const std::string &message) {
  std::fprintf(stderr, "pallemo-host: %s\n", message.c_str());
  return kFailed;
}

bool parse_count(const std::string &text, unsigned &value) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = unsigned(std::stoul(text));
  return value > 0;
}

// Parses the command line into `o`; returns an empty string or what is wrong with it.
std::string parse(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    const bool has_value = arg.compare(0, 2, "--") == 0 && arg.find('=') != std::string::npos;
    if (has_value) {
      value = arg.substr(arg.find('=') + 1);
      arg.resize(arg.find('='));
    }
    auto take_value = [&](std::string &into) -> bool {
      if (has_value) {
        into = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    auto flag = [&](bool &into) -> bool {
      into = true;
      return !has_value;
    };
    if (arg == "--module") {
      if (!take_value(o.module) || o.module.empty()) return "--module needs a path";
    } else if (arg == "--func") {
      if (!take_value(o.func)) return "--func needs a blend function";
    } else if (arg == "--threads") {
      std::string n;
      if (!take_value(n) || !parse_count(n, o.threads)) return "--threads needs a whole number from 1";
    } else if (arg == "--compression") {
      std::string n;
      if (!take_value(n) || n.size() != 1 || n[0] < '0' || n[0] > '9')
        return "--compression needs a level from 0 to 9";
      o.compression = n[0] - '0';
    } else if (arg == "--verbose") {
      if (!flag(o.verbose)) return "--verbose takes no value";
    } else if (arg == "--raw") {
      if (!flag(o.raw)) return "--raw takes no value";
    } else if (arg == "--version") {
      if (!flag(o.version)) return "--version takes no value";
    } else if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return "unknown option " + arg;
    } else {
      o.args.push_back(argv[i]);
    }
  }
  return "";
}

// The display name in UTF-8, decoded from Shift_JIS (code page 932).
std::string decode_shift_jis(const char *text) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == iconv_t(-1)) cd = iconv_open("UTF-8", "SHIFT_JIS");
  if (cd == iconv_t(-1)) return "?";
  std::string in(text), out(in.size() * 4 + 4, '\0');
  char *ip = &in[0], *op = &out[0];
  std::size_t il = in.size(), ol = out.size();
  const std::size_t rc = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (rc == std::size_t(-1)) return "?";
  out.resize(out.size() - ol);
  return out;
}

int run_list(const pallemo_host::Exports &m, bool raw) {
  const std::int32_t count = m.get_blend_func_count();
  for (std::int32_t i = 0; i < count; ++i) {
    const char *key = m.get_blend_func_key(i);
    const char *name = m.get_blend_func_name(i);
    std::printf("%d  %s  %s", int(i), key ? key : "(none)", decode_shift_jis(name).c_str());
    if (raw) {
      std::printf(" ");
      for (const char *p = name; *p; ++p) std::printf(" %02X", unsigned(static_cast<unsigned char>(*p)));
    }
    std::printf("\n");
  }
  return 0;
}

// The catalogue index for F: a key the module lists, or an index within its catalogue.
bool find_func(const pallemo_host::Exports &m, const std::string &f, int &index) {
  const std::int32_t count = m.get_blend_func_count();
  for (std::int32_t i = 0; i < count; ++i) {
    const char *key = m.get_blend_func_key(i);
    if ((key && f == key) || f == std::to_string(i)) {
      index = int(i);
      return true;
    }
  }
  return false;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int run_composite(const pallemo_host::Exports &m, const Options &o) {
  const std::string &command = o.args[0];
  if (o.args.size() != 4) return usage_error(command + " needs two input files and an output file");
  if (o.func.empty()) return usage_error(command + " needs --func");
  int func = 0;
  if (!find_func(m, o.func, func)) return usage_error("unknown blend function " + o.func);

  std::string error;
  auto t = Clock::now();
  Image first, second;
  if (!pallemo_host::read_png(o.args[1], first, error) ||
      !pallemo_host::read_png(o.args[2], second, error))
    return failure(error);
  const double decode = seconds_since(t);
  if (first.width != second.width || first.height != second.height)
    return failure(o.args[1] + " is " + std::to_string(first.width) + "x" +
                   std::to_string(first.height) + " but " + o.args[2] + " is " +
                   std::to_string(second.width) + "x" + std::to_string(second.height) +
                   ": the sizes must match");

  t = Clock::now();
  const Image result = command == "blend"
                           ? pallemo_host::blend_images(m, func, first, second, o.threads)
                           : pallemo_host::merge_images(m, func, first, second, o.threads);
  const double composite = seconds_since(t);

  t = Clock::now();
  if (!pallemo_host::write_png(o.args[3], result, error, {o.compression, o.threads})) return failure(error);
  const double encode = seconds_since(t);
  if (o.verbose) {
    const double pixels = double(result.pixel_count());
    std::fprintf(stderr,
                 "decode %.3f ms, composite %.3f ms on %u threads (%.1f Mpixel/s), encode %.3f ms\n",
                 decode * 1e3, composite * 1e3, o.threads, pixels / composite / 1e6, encode * 1e3);
  }
  return 0;
}

int run_demo(const pallemo_host::Exports &m, const Options &o) {
  if (o.args.size() > 2) return usage_error("demo takes at most one folder");
  const std::string dir = o.args.size() == 2 ? o.args[1] : "demo";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failure(dir + ": " + ec.message());

  const std::uint32_t w = 320, h = 200;
  auto t = Clock::now();
  const Image canvas = pallemo_host::demo_canvas(w, h, false);
  const Image lower = pallemo_host::demo_canvas(w, h, true);
  const Image layer = pallemo_host::demo_layer(w, h);
  const double draw = seconds_since(t);

  int niti = 0, gray = 1;
  find_func(m, "niti", niti);
  find_func(m, "gray", gray);
  t = Clock::now();
  const Image results[] = {
      pallemo_host::blend_images(m, niti, canvas, layer, o.threads),
      pallemo_host::blend_images(m, gray, canvas, layer, o.threads),
      pallemo_host::merge_images(m, niti, layer, lower, o.threads),
      pallemo_host::merge_images(m, gray, layer, lower, o.threads),
  };
  const double composite = seconds_since(t);
  // Row by row: the inputs of blend and its results, then those of merge.
  const Image sheet = pallemo_host::contact_sheet({&canvas, &layer, &results[0], &results[1],
                                                   &lower, &layer, &results[2], &results[3]},
                                                  4);

  const std::pair<const char *, const Image *> files[] = {
      {"canvas.png", &canvas},         {"layer.png", &layer},
      {"lower.png", &lower},           {"blend-niti.png", &results[0]},
      {"blend-gray.png", &results[1]}, {"merge-niti.png", &results[2]},
      {"merge-gray.png", &results[3]}, {"demo.png", &sheet},
  };
  t = Clock::now();
  std::string error;
  for (const auto &f : files) {
    const std::string path = (std::filesystem::path(dir) / f.first).string();
    if (!pallemo_host::write_png(path, *f.second, error, {o.compression, o.threads})) return failure(error);
    std::printf("%s\n", path.c_str());
  }
  if (o.verbose)
    std::fprintf(stderr, "draw %.3f ms, composite 4 x %ux%u in %.3f ms on %u threads, encode %.3f ms\n",
                 draw * 1e3, w, h, composite * 1e3, o.threads, seconds_since(t) * 1e3);
  return 0;
}

// The module beside this program, or else where an installation puts it.
std::string default_module_path() {
  const std::string beside = pallemo_host::executable_dir() + pallemo_host::kModuleFileName;
#ifdef PALLEMO_INSTALLED_MODULE_DIR
  std::error_code ec;
  if (!std::filesystem::exists(beside, ec))
    return pallemo_host::executable_dir() + PALLEMO_INSTALLED_MODULE_DIR + pallemo_host::kModuleFileName;
#endif
  return beside;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  const std::string problem = parse(argc, argv, o);
  if (!problem.empty()) return usage_error(problem);
  if (o.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (o.version) {
    std::printf("pallemo-host %s\n", PALLEMO_VERSION);
    return 0;
  }
  if (o.args.empty()) return usage_error("no command given");
  const std::string &command = o.args[0];
  if (command != "list" && command != "blend" && command != "merge" && command != "demo")
    return usage_error("unknown command " + command);
  if (command == "list" && o.args.size() > 1) return usage_error("list takes no operands");
  // One thread per core at most: more would only wait for one another.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (o.threads == 0 || o.threads > cores) o.threads = cores;

  const std::string path = o.module.empty() ? default_module_path() : o.module;
  pallemo_host::Module module;
  std::string error;
  if (!module.load(path, error)) return failure("cannot use module " + path + ": " + error);
  const pallemo_host::Exports &m = module.exports();

  if (command == "list") return run_list(m, o.raw);
  if (command == "demo") return run_demo(m, o);
  return run_composite(m, o);
}
