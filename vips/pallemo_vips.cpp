// vips-pallemo: a libvips module that adds the pallemo module's two exports to libvips as the
// operations pallemo_blend and pallemo_merge. libvips loads it from its vips-modules-X.Y folder
// (at vips_init, into every program and binding built on libvips); the operations load the
// pallemo module itself, by the host kit's rule, at their first use, and composite through the
// kit in libvips's own demand-driven pipeline: each of libvips's threads asks for a region of the
// result and composites just that region, from the regions of the two inputs beneath it, so that
// neither image is ever held whole.
#include <gmodule.h>
#include <vips/vips.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <string>

#include "catalogue.h"
#include "compose.h"
#include "coverage.h"
#include "images.h"
#include "locate.h"
#include "module_loader.h"
#include "placement.h"
#include "printable.h"
#include "rows.h"

namespace kit = pallemo_hostkit;

namespace {

// ---------------------------------------------------------------------------------------------
// The pallemo module, loaded by the first operation that is built and kept for the life of the
// process (libvips's threads may still be compositing through it when an operation is freed).

std::mutex module_mutex;
kit::Module *module_object = nullptr;

void module_anchor() {}

// The module's path by the kit's one rule: $PALLEMO_MODULE, else the pallemo module beside this
// file, else where an installation puts it.
std::string module_path() {
  const std::string folder = kit::folder_of(reinterpret_cast<const void *>(&module_anchor));
#ifdef PALLEMO_VIPS_INSTALLED_MODULE_DIR
  return kit::locate_module("", folder, folder + PALLEMO_VIPS_INSTALLED_MODULE_DIR);
#else
  return kit::locate_module("", folder);
#endif
}

// The loaded module, or null with a libvips error that says which file failed and why; a later
// operation tries again.
const kit::Module *loaded_module(const char *domain) {
  std::lock_guard<std::mutex> lock(module_mutex);
  try {
    if (!module_object) module_object = new kit::Module();
    if (module_object->loaded()) return module_object;
    const std::string path = module_path();
    std::string error;
    if (module_object->load(path, error)) return module_object;
    vips_error(domain, "%s", kit::printable("cannot use module " + path + ": " + error).c_str());
  } catch (const std::bad_alloc &) {
    vips_error(domain, "out of memory loading the pallemo module");
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The operations' instances and classes: a base of what both share, and the two operations,
// which differ in their export and in the names and order of their images.

struct PallemoOp {
  VipsOperation parent_instance;

  VipsImage *lower;   // blend's canvas, merge's lower layer
  VipsImage *upper;   // blend's layer, merge's upper layer
  VipsImage *out;
  char *func;
  int x, y;
  double opacity;

  // Filled in by build, read by every thread that composites.
  const char *domain;  // the operation's name, for its errors
  kit::Compositor compositor;
  kit::Coverage coverage;
  kit::Placement covered;  // the part of the lower image the upper one covers
  int lower_samples, upper_samples, out_samples;
};

struct PallemoOpClass {
  VipsOperationClass parent_class;
  kit::Op op;
};

GType pallemo_op_get_type();
GType pallemo_blend_get_type();
GType pallemo_merge_get_type();

// ---------------------------------------------------------------------------------------------
// The images an operation takes: 8-bit samples, one to four bands read as pallemo's hosts read
// pixels (1 grey; 2 grey, alpha; 3 red, green, blue; 4 red, green, blue, alpha). Anything else
// is refused, saying what the image is, rather than converted.

// What an image of `format` holds, in words.
const char *format_words(VipsBandFormat format) {
  switch (format) {
    case VIPS_FORMAT_CHAR: return "signed 8-bit samples (char)";
    case VIPS_FORMAT_USHORT: return "16-bit samples (ushort)";
    case VIPS_FORMAT_SHORT: return "signed 16-bit samples (short)";
    case VIPS_FORMAT_UINT: return "32-bit samples (uint)";
    case VIPS_FORMAT_INT: return "signed 32-bit samples (int)";
    case VIPS_FORMAT_FLOAT: return "floating-point samples (float)";
    case VIPS_FORMAT_DOUBLE: return "floating-point samples (double)";
    case VIPS_FORMAT_COMPLEX: return "complex samples (complex)";
    case VIPS_FORMAT_DPCOMPLEX: return "complex samples (dpcomplex)";
    default: return "samples of an unknown format";
  }
}

// Whether pixels of this interpretation are grey or red-green-blue, as pallemo reads them.
bool grey_or_rgb(VipsInterpretation i) {
  switch (i) {
    case VIPS_INTERPRETATION_B_W:
    case VIPS_INTERPRETATION_GREY16:
    case VIPS_INTERPRETATION_sRGB:
    case VIPS_INTERPRETATION_RGB:
    case VIPS_INTERPRETATION_RGB16:
    case VIPS_INTERPRETATION_MULTIBAND:
      return true;
    default:
      return false;
  }
}

// The samples of each pixel of `image`, or 0 with a libvips error naming `role` and what it is.
int samples_of(const char *domain, const char *role, VipsImage *image) {
  if (image->Coding != VIPS_CODING_NONE) {
    vips_error(domain, "%s is coded as %s; pallemo takes uncoded 8-bit images: decode it first", role,
               vips_enum_nick(VIPS_TYPE_CODING, image->Coding));
    return 0;
  }
  if (image->BandFmt != VIPS_FORMAT_UCHAR) {
    vips_error(domain,
               "%s has %s; pallemo composites 8-bit samples (uchar) only and does not convert them: make it "
               "8-bit first (for example with colourspace to srgb or b-w, or cast to uchar)",
               role, format_words(image->BandFmt));
    return 0;
  }
  if (image->Bands < 1 || image->Bands > 4) {
    vips_error(domain,
               "%s has %d bands; pallemo takes 1 to 4 (grey; grey and alpha; red, green, blue; red, green, "
               "blue and alpha)",
               role, image->Bands);
    return 0;
  }
  const VipsInterpretation i = vips_image_guess_interpretation(image);
  if (!grey_or_rgb(i)) {
    vips_error(domain,
               "%s holds %s pixels; pallemo takes grey or RGB pixels and does not convert them: make it sRGB "
               "or grey first (for example with colourspace)",
               role, vips_enum_nick(VIPS_TYPE_INTERPRETATION, i));
    return 0;
  }
  return image->Bands;
}

// ---------------------------------------------------------------------------------------------
// The pipeline: one sequence a thread, with its regions on both inputs and its own scratch.

struct Sequence {
  VipsRegion **regions = nullptr;  // on the lower image, then the upper one
  kit::CompositeScratch scratch;
};

void *start(VipsImage *out, void *a, void *b) {
  Sequence *s = new (std::nothrow) Sequence;
  if (!s) {
    vips_error("pallemo", "out of memory");
    return nullptr;
  }
  try {
    s->scratch.reserve();  // so that compositing takes no more memory
  } catch (const std::bad_alloc &) {
    delete s;
    vips_error("pallemo", "out of memory");
    return nullptr;
  }
  s->regions = static_cast<VipsRegion **>(vips_start_many(out, a, b));
  if (!s->regions) {
    delete s;
    return nullptr;
  }
  return s;
}

int stop(void *seq, void *a, void *b) {
  Sequence *s = static_cast<Sequence *>(seq);
  vips_stop_many(s->regions, a, b);
  delete s;
  return 0;
}

// The pixels of `region` over `r` (which it holds) as the kit sees an image.
kit::ImageView view_of(VipsRegion *region, const VipsRect &r, int samples) {
  kit::ImageView v;
  v.pixels.data = VIPS_REGION_ADDR(region, r.left, r.top);
  v.pixels.pixel_step = samples;
  v.pixels.sample_step = 1;
  v.pixels.samples = samples;
  v.pixels.order = kit::Order::kRgba;
  v.width = r.width;
  v.height = r.height;
  v.row_step = std::ptrdiff_t(VIPS_REGION_LSKIP(region));
  return v;
}

// One region of the result: the lower image's pixels beneath it, with the part of the upper
// image that falls in it composited over them.
int generate(VipsRegion *out_region, void *seq, void *, void *b, gboolean *) {
  const PallemoOp *p = static_cast<const PallemoOp *>(b);
  Sequence *s = static_cast<Sequence *>(seq);
  const VipsRect r = out_region->valid;
  VipsRegion *lower = s->regions[0], *upper = s->regions[1];
  if (vips_region_prepare(lower, const_cast<VipsRect *>(&r))) return -1;

  VipsRect covered{int(p->covered.x0), int(p->covered.y0), int(p->covered.width()), int(p->covered.height())};
  VipsRect here;
  vips_rect_intersectrect(&r, &covered, &here);
  kit::Composite k;
  k.c = p->compositor;
  k.coverage = p->coverage;
  k.lower.view = view_of(lower, r, p->lower_samples);
  k.out.view = view_of(out_region, r, p->out_samples);
  // An upper image of no pixels where it misses this region.
  if (!vips_rect_isempty(&here)) {
    // The upper image's pixels over this region, placed in the region's own coordinates.
    VipsRect from{here.left - p->x, here.top - p->y, here.width, here.height};
    if (vips_region_prepare(upper, &from)) return -1;
    k.upper.view = view_of(upper, from, p->upper_samples);
    k.x = here.left - r.left, k.y = here.top - r.top;
  }
  try {
    kit::compose(k, 0, r.height, s->scratch);
  } catch (const std::bad_alloc &) {
    vips_error(p->domain, "out of memory");
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Building an operation: its arguments checked and turned into the kit's terms, and its result
// made a pipeline over the two inputs.

// The blend function where none is given, as in the Python package.
const char kDefaultFunc[] = "gray";

int pallemo_op_build(VipsObject *object) {
  VipsObjectClass *object_class = VIPS_OBJECT_GET_CLASS(object);
  const PallemoOpClass *op_class = reinterpret_cast<const PallemoOpClass *>(object_class);
  const char *domain = object_class->nickname;
  PallemoOp *p = reinterpret_cast<PallemoOp *>(object);
  const bool blend = op_class->op == kit::Op::kBlend;

  g_object_set(object, "out", vips_image_new(), nullptr);
  if (VIPS_OBJECT_CLASS(g_type_class_peek(VIPS_TYPE_OPERATION))->build(object)) return -1;

  const int lower = samples_of(domain, blend ? "canvas" : "lower", p->lower);
  const int upper = lower ? samples_of(domain, blend ? "layer" : "upper", p->upper) : 0;
  if (!upper) return -1;
  if (!(p->opacity >= 0 && p->opacity <= 100)) {
    vips_error(domain, "opacity must be from 0 to 100, not %g", p->opacity);
    return -1;
  }
  const kit::Module *m = loaded_module(domain);
  if (!m) return -1;
  const std::string func = p->func ? p->func : kDefaultFunc;
  const std::int32_t index = kit::find_blend_func(m->catalogue(), func);
  if (index < 0) {
    vips_error(domain, "unknown blend function %s (known: %s)", kit::printable(func).c_str(),
               kit::known_keys(m->catalogue()).c_str());
    return -1;
  }

  p->domain = domain;
  p->compositor = kit::Compositor{m->exports().blend, m->exports().merge, op_class->op, index};
  p->coverage = kit::Coverage{kit::opacity_from_percent(p->opacity)};
  p->covered = kit::place(p->upper->Xsize, p->upper->Ysize, p->lower->Xsize, p->lower->Ysize, p->x, p->y);
  p->lower_samples = lower;
  p->upper_samples = upper;
  p->out_samples = kit::result_samples(op_class->op, upper, lower);

  // The result has the lower image's size and metadata (its colour profile and resolution
  // included: pixels as stored), and the samples the kit gives a composite.
  if (vips_image_pipelinev(p->out, VIPS_DEMAND_STYLE_THINSTRIP, p->lower, p->upper, nullptr)) return -1;
  p->out->Bands = p->out_samples;
  p->out->BandFmt = VIPS_FORMAT_UCHAR;
  p->out->Coding = VIPS_CODING_NONE;
  p->out->Type = kit::has_colour(p->out_samples) ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;

  VipsImage **in = vips_allocate_input_array(p->out, p->lower, p->upper, nullptr);
  if (!in) return -1;
  return vips_image_generate(p->out, start, generate, stop, in, p);
}

// ---------------------------------------------------------------------------------------------
// The GObject types.

G_DEFINE_ABSTRACT_TYPE(PallemoOp, pallemo_op, VIPS_TYPE_OPERATION)

// Every class that installs arguments reads and writes them through libvips's own accessors.
void use_vips_properties(void *klass) {
  G_OBJECT_CLASS(klass)->set_property = vips_object_set_property;
  G_OBJECT_CLASS(klass)->get_property = vips_object_get_property;
}

void pallemo_op_class_init(PallemoOpClass *klass) {
  VipsObjectClass *object_class = VIPS_OBJECT_CLASS(klass);
  VipsOperationClass *operation_class = VIPS_OPERATION_CLASS(klass);

  use_vips_properties(klass);
  object_class->nickname = "pallemo";
  object_class->description = "composite through the pallemo module";
  object_class->build = pallemo_op_build;
  // Regions are asked for top to bottom: inputs may be read once, as they stream.
  operation_class->flags = VIPS_OPERATION_SEQUENTIAL;

  VIPS_ARG_IMAGE(klass, "out", 2, "Output", "Output image", VIPS_ARGUMENT_REQUIRED_OUTPUT,
                 G_STRUCT_OFFSET(PallemoOp, out));
  VIPS_ARG_STRING(klass, "func", 10, "Function", "Blend function: a key (niti, gray) or an index (0, 1); gray by default",
                  VIPS_ARGUMENT_OPTIONAL_INPUT, G_STRUCT_OFFSET(PallemoOp, func), kDefaultFunc);
  // Every int is a place (one far outside covers nothing), and the opacity is checked by build:
  // GObject keeps the default, saying no more than a warning, for a value outside a range it is
  // given.
  VIPS_ARG_INT(klass, "x", 11, "x", "Left edge of the upper image in the lower one's pixels",
               VIPS_ARGUMENT_OPTIONAL_INPUT, G_STRUCT_OFFSET(PallemoOp, x), G_MININT, G_MAXINT, 0);
  VIPS_ARG_INT(klass, "y", 12, "y", "Top edge of the upper image in the lower one's pixels",
               VIPS_ARGUMENT_OPTIONAL_INPUT, G_STRUCT_OFFSET(PallemoOp, y), G_MININT, G_MAXINT, 0);
  VIPS_ARG_DOUBLE(klass, "opacity", 13, "Opacity", "Opacity of the upper image in percent, 0 to 100",
                  VIPS_ARGUMENT_OPTIONAL_INPUT, G_STRUCT_OFFSET(PallemoOp, opacity), -G_MAXDOUBLE, G_MAXDOUBLE,
                  100);
}

void pallemo_op_init(PallemoOp *p) { p->opacity = 100; }

// An operation's image argument: its name, its title and what it is.
struct ImageArgument {
  const char *name, *title, *description;
};

// One of the two operations: its name, what it does, its export, and its two images, the first
// given first on the command line (and in a binding, the image it is called on).
void define_operation(PallemoOpClass *klass, const char *nickname, const char *description, kit::Op op,
                      const ImageArgument &first, glong first_offset, const ImageArgument &second,
                      glong second_offset) {
  VipsObjectClass *object_class = VIPS_OBJECT_CLASS(klass);
  use_vips_properties(klass);
  object_class->nickname = nickname;
  object_class->description = description;
  klass->op = op;
  VIPS_ARG_IMAGE(klass, first.name, 0, first.title, first.description, VIPS_ARGUMENT_REQUIRED_INPUT, first_offset);
  VIPS_ARG_IMAGE(klass, second.name, 1, second.title, second.description, VIPS_ARGUMENT_REQUIRED_INPUT,
                 second_offset);
}

typedef PallemoOp PallemoBlend;
typedef PallemoOpClass PallemoBlendClass;
G_DEFINE_TYPE(PallemoBlend, pallemo_blend, pallemo_op_get_type())

void pallemo_blend_class_init(PallemoBlendClass *klass) {
  define_operation(klass, "pallemo_blend", "apply a layer to an opaque canvas through the pallemo module",
                   kit::Op::kBlend, {"canvas", "Canvas", "Opaque canvas; its alpha, where it has one, is kept"},
                   G_STRUCT_OFFSET(PallemoOp, lower),
                   {"layer", "Layer", "Layer applied with its alpha (opaque without one)"},
                   G_STRUCT_OFFSET(PallemoOp, upper));
}

void pallemo_blend_init(PallemoBlend *) {}

typedef PallemoOp PallemoMerge;
typedef PallemoOpClass PallemoMergeClass;
G_DEFINE_TYPE(PallemoMerge, pallemo_merge, pallemo_op_get_type())

void pallemo_merge_class_init(PallemoMergeClass *klass) {
  define_operation(klass, "pallemo_merge", "merge two layers with alpha through the pallemo module", kit::Op::kMerge,
                   {"upper", "Upper", "Upper layer (opaque without an alpha)"}, G_STRUCT_OFFSET(PallemoOp, upper),
                   {"lower", "Lower", "Lower layer (opaque without an alpha)"}, G_STRUCT_OFFSET(PallemoOp, lower));
}

void pallemo_merge_init(PallemoMerge *) {}

}  // namespace

// libvips opens every module in its modules folder at start-up: this registers the operations.
// The types stay registered, so the module must stay loaded.
extern "C" G_MODULE_EXPORT const gchar *g_module_check_init(GModule *module) {
  g_module_make_resident(module);
  pallemo_blend_get_type();
  pallemo_merge_get_type();
  return nullptr;
}
