// pallemo-gimp: a GIMP 2.10 plug-in that merges a layer down into the layer beneath it with one
// of the module's blend functions. GIMP is the host here: the plug-in loads the module at run
// time as any host does, and installs one procedure per entry of the module's catalogue.
//
//   plug-in-pallemo-merge-down-KEY (run-mode, image, drawable), under Layer > pallemo
//
// The lower layer keeps its extent and becomes the result; the upper layer is removed. A lower
// layer without alpha is the opaque canvas of `blend`, one with alpha the lower layer of `merge`.
// Rows go through GEGL buffers in blue-green-red(-alpha) or grey(-alpha) order, as babl gives it.
#include <libgimp/gimp.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalogue.h"
#include "compose.h"
#include "coverage.h"
#include "locate.h"
#include "module_loader.h"
#include "placement.h"
#include "printable.h"

#include "messages_tsv.h"

namespace {

constexpr char kProcedurePrefix[] = "plug-in-pallemo-merge-down-";

// `english` in GIMP's interface language ($LANGUAGE, which GIMP hands its plug-ins) where
// messages.tsv has it in that language, else as it is.
std::string tr(const std::string &english) {
  const gchar *const *names = g_get_language_names();
  std::string language;
  for (; *names && language.empty(); ++names) {
    const std::string name = *names;
    const std::string code = name.substr(0, name.find_first_of("_.@"));
    if (code == "en" || code == "C") return english;
    const std::string head = "\n" + code + "\t";
    if (std::strstr(kMessagesTsv, head.c_str())) language = code;
  }
  if (language.empty()) return english;
  const std::string line = "\n" + language + "\t" + english + "\t";
  const char *at = std::strstr(kMessagesTsv, line.c_str());
  if (!at) return english;
  at += line.size();
  const char *end = std::strchr(at, '\n');
  return end ? std::string(at, end) : std::string(at);
}

// The module the plug-in uses: $PALLEMO_MODULE, else the one beside the plug-in.
std::string module_path() { return pallemo_hostkit::locate_module("", pallemo_hostkit::executable_dir()); }

void query() {
  static const GimpParamDef args[] = {
      {GIMP_PDB_INT32, const_cast<gchar *>("run-mode"),
       const_cast<gchar *>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
      {GIMP_PDB_IMAGE, const_cast<gchar *>("image"), const_cast<gchar *>("Input image")},
      {GIMP_PDB_DRAWABLE, const_cast<gchar *>("drawable"),
       const_cast<gchar *>("The upper layer, merged into the layer beneath it")},
  };
  const std::string path = module_path();
  pallemo_hostkit::Module module;
  std::string error;
  if (!module.load(path, error)) {
    // Nothing to offer: GIMP shows no procedures, and the message says why.
    g_printerr("pallemo-gimp: %s: %s\n", pallemo_hostkit::printable(path).c_str(),
               pallemo_hostkit::printable(error).c_str());
    return;
  }
  const std::size_t digits = std::to_string(module.catalogue().size()).size();
  std::size_t place = 0;
  for (const pallemo_hostkit::CatalogueEntry &entry : module.catalogue()) {
    ++place;
    if (entry.key.empty()) continue;
    const std::string name = kProcedurePrefix + entry.key;
    // Every host's label: the display name, then the key in parentheses. GIMP sorts a menu's
    // plug-in entries by label: each is numbered (a mnemonic, its key in the menu) so that the
    // menu keeps the catalogue's order.
    std::string number = std::to_string(place);
    number.insert(0, digits - number.size(), '0');
    const std::string label = "_" + number + " " + entry.name + " (" + entry.key + ")";
    const std::string blurb = "Merge the layer down with \"" + entry.name + "\" (pallemo " + entry.key + ")";
    gimp_install_procedure(
        name.c_str(), blurb.c_str(),
        "Merges the layer into the layer directly beneath it with the pallemo blend function, "
        "like Merge Down: the lower layer keeps its extent and holds the result, the layer is "
        "removed. Lower layers without alpha take the blend onto an opaque canvas, those with "
        "alpha the merge of two layers. 8-bit perceptual (gamma) RGB and grey images only.",
        "pallemo", "pallemo", "2026", label.c_str(), "RGB*, GRAY*", GIMP_PLUGIN,
        G_N_ELEMENTS(args), 0, args, nullptr);
    gimp_plugin_menu_register(name.c_str(), "<Image>/Layer/pallemo");
  }
}

// The first visible layer beneath `layer` in its own stack, as Merge Down takes it, or -1.
gint32 layer_beneath(gint32 image, gint32 layer) {
  gint n = 0;
  const gint32 parent = gimp_item_get_parent(layer);
  gint32 *items = parent > 0 ? gimp_item_get_children(parent, &n) : gimp_image_get_layers(image, &n);
  gint32 below = -1;
  gint i = 0;
  while (i < n && items[i] != layer) ++i;
  for (++i; i < n && below < 0; ++i)
    if (gimp_item_get_visible(items[i])) below = items[i];
  g_free(items);
  return below;
}

// Pixels in the module's layout: blue, green, red, alpha, or grey, alpha.
const Babl *module_format(bool colour) {
  if (!colour) return babl_format("Y'A u8");
  return babl_format_new(babl_model("R'G'B'A"), babl_type("u8"), babl_component("B'"),
                         babl_component("G'"), babl_component("R'"), babl_component("A"), nullptr);
}

// A layer's coverage beyond its alpha: its opacity and, where it applies one, its mask, rounded
// as GIMP's own layer modes round them (exactly).
struct LayerCoverage {
  pallemo_hostkit::Coverage coverage;
  gint32 mask = -1;  // the mask drawable, or -1
  GeglBuffer *mask_buffer = nullptr;

  LayerCoverage(gint32 layer, bool with_mask)
      : coverage{pallemo_hostkit::opacity_from_percent(gimp_layer_get_opacity(layer))} {
    if (with_mask && gimp_layer_get_mask(layer) > 0 && gimp_layer_get_apply_mask(layer)) mask = gimp_layer_get_mask(layer);
    if (mask > 0) mask_buffer = gimp_drawable_get_buffer(mask);
  }
  ~LayerCoverage() {
    if (mask_buffer) g_object_unref(mask_buffer);
  }
  LayerCoverage(const LayerCoverage &) = delete;
  LayerCoverage &operator=(const LayerCoverage &) = delete;

  bool whole() const { return coverage.whole() && !mask_buffer; }

  // The alpha of `pixels` pixels from (x, y) of the layer, `step` bytes apart, scaled by the
  // opacity and the mask's values there.
  void apply(std::uint8_t *alpha, gint x, gint y, gint pixels, std::size_t step, std::vector<std::uint8_t> &m) const {
    if (whole()) return;
    pallemo_hostkit::apply_coverage(alpha, std::ptrdiff_t(step), std::uint32_t(pixels), coverage,
                                    mask_row(x, y, pixels, m));
  }

  // The mask's values of `pixels` pixels from (x, y) of the layer, in `m`; null without a mask.
  std::uint8_t *mask_row(gint x, gint y, gint pixels, std::vector<std::uint8_t> &m) const {
    if (!mask_buffer) return nullptr;
    m.resize(std::size_t(pixels));
    const GeglRectangle row = {x, y, pixels, 1};
    gegl_buffer_get(mask_buffer, &row, 1.0, gimp_drawable_get_format(mask), m.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    return m.data();
  }
};

struct Failure {
  GimpPDBStatusType status;
  std::string message;
};

// Merges `upper` into the layer beneath it with blend function `func`. Returns an empty message
// on success.
Failure merge_down(const pallemo_hostkit::Exports &e, std::int32_t func, gint32 image, gint32 upper,
                   GimpRunMode mode) {
  if (gimp_image_get_precision(image) != GIMP_PRECISION_U8_GAMMA)
    return {GIMP_PDB_EXECUTION_ERROR,
            tr("pallemo works on 8-bit perceptual images: convert the image with Image > Precision > "
               "8 bit integer, and Image > Precision > Perceptual gamma (sRGB), then try again")};
  const GimpImageBaseType base = gimp_image_base_type(image);
  if (base != GIMP_RGB && base != GIMP_GRAY)
    return {GIMP_PDB_EXECUTION_ERROR, tr("pallemo works on RGB and grayscale images")};
  // Right after Add Layer Mask the mask is the active drawable: as Merge Down, its layer is merged.
  if (gimp_item_is_layer_mask(upper)) upper = gimp_layer_from_mask(upper);
  if (!gimp_item_is_layer(upper) || gimp_item_is_group(upper))
    return {GIMP_PDB_CALLING_ERROR, tr("pallemo merges a layer (not a group or a mask) down")};
  // What Merge Down refuses, refused alike.
  if (!gimp_item_get_visible(upper))
    return {GIMP_PDB_EXECUTION_ERROR, tr("the layer is hidden: only a visible layer is merged down")};
  const gint32 lower = layer_beneath(image, upper);
  if (lower < 0) return {GIMP_PDB_EXECUTION_ERROR, tr("there is no visible layer beneath this one to merge into")};
  if (gimp_item_is_group(lower)) return {GIMP_PDB_EXECUTION_ERROR, tr("a layer is not merged down into a layer group")};
  if (gimp_item_get_lock_content(lower)) return {GIMP_PDB_EXECUTION_ERROR, tr("the layer to merge into is locked")};

  gimp_image_undo_group_start(image);
  // A selection does not limit Merge Down, but it limits what merging the shadow writes: it is
  // put aside while the lower layer is written, and then put back.
  const gint32 saved = gimp_selection_is_empty(image) ? -1 : gimp_selection_save(image);
  if (saved > 0) gimp_selection_none(image);
  // As Merge Down: the lower layer's mask and opacity go into its alpha (a lower layer without
  // alpha gains one where they take any away), and the result has neither, nor locked alpha.
  const LayerCoverage below(lower, true), above(upper, true);
  const bool lower_mask = gimp_layer_get_mask(lower) > 0;
  if (!below.whole() && !gimp_drawable_has_alpha(lower)) gimp_layer_add_alpha(lower);
  const bool colour = base == GIMP_RGB, lower_alpha = gimp_drawable_has_alpha(lower);
  // A lower layer without alpha is the opaque canvas of blend; one with alpha merges.
  pallemo_hostkit::Composite k;
  k.c = pallemo_hostkit::Compositor{e.blend, e.merge,
                                    lower_alpha ? pallemo_hostkit::Op::kMerge : pallemo_hostkit::Op::kBlend, func};
  k.coverage = above.coverage;
  const int channels = colour ? 3 : 1;
  const std::size_t step = std::size_t(channels) + 1;
  gint ux, uy, lx, ly;
  gimp_drawable_offsets(upper, &ux, &uy);
  gimp_drawable_offsets(lower, &lx, &ly);
  const gint uw = gimp_drawable_width(upper), uh = gimp_drawable_height(upper);
  const gint lw = gimp_drawable_width(lower), lh = gimp_drawable_height(lower);
  // The rows and columns both layers cover, in image coordinates; the rows written are those,
  // or the whole lower layer where its own alpha changes.
  const pallemo_hostkit::Placement covered = pallemo_hostkit::place(uw, uh, lw, lh, ux - lx, uy - ly);
  const bool overlap = !covered.empty();
  const gint x0 = gint(covered.x0 + lx), x1 = gint(covered.x1 + lx), y0 = gint(covered.y0 + ly),
             y1 = gint(covered.y1 + ly);
  const GeglRectangle area = below.whole() ? GeglRectangle{x0, y0, x1 - x0, y1 - y0} : GeglRectangle{lx, ly, lw, lh};

  // Locked alpha would keep the lower layer's own alpha in the result.
  gimp_layer_set_lock_alpha(lower, FALSE);
  if (area.width > 0 && area.height > 0 && (overlap || !below.whole())) {
    GeglBuffer *from = gimp_drawable_get_buffer(upper), *onto = gimp_drawable_get_buffer(lower);
    GeglBuffer *result = gimp_drawable_get_shadow_buffer(lower);
    // The shadow starts as the lower layer (GEGL shares its tiles until they are written), so
    // what the upper layer does not reach stays as it was.
    gegl_buffer_copy(onto, nullptr, GEGL_ABYSS_NONE, result, nullptr);
    const Babl *format = module_format(colour);
    std::vector<std::uint8_t> up(std::size_t(MAX(x1 - x0, 0)) * step), low(std::size_t(area.width) * step), m;
    pallemo_hostkit::CompositeScratch scratch;
    if (mode != GIMP_RUN_NONINTERACTIVE) gimp_progress_init(tr("pallemo: merging down").c_str());
    for (gint y = area.y; y < area.y + area.height; ++y) {
      const GeglRectangle lower_row = {area.x - lx, y - ly, area.width, 1};
      gegl_buffer_get(onto, &lower_row, 1.0, format, low.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
      below.apply(low.data() + channels, lower_row.x, lower_row.y, area.width, step, m);
      if (overlap && y >= y0 && y < y1) {
        const gint width = x1 - x0;
        const GeglRectangle upper_row = {x0 - ux, y - uy, width, 1};
        gegl_buffer_get(from, &upper_row, 1.0, format, up.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
        // The upper row over the lower one at its place, its opacity and mask folded in by the kit.
        const auto samples = int(step);
        k.upper.view = {{up.data(), samples, 1, samples, pallemo_hostkit::Order::kBgra}, width, 1, 0};
        k.lower.view = {{low.data(), samples, 1, samples, pallemo_hostkit::Order::kBgra}, area.width, 1, 0};
        k.out = k.lower;
        k.x = x0 - area.x;
        std::uint8_t *const mask_values = above.mask_row(upper_row.x, upper_row.y, width, m);
        k.mask = mask_values ? pallemo_hostkit::Plane{mask_values, 1, 0} : pallemo_hostkit::Plane{};
        pallemo_hostkit::compose(k, 0, 1, scratch);
      }
      gegl_buffer_set(result, &lower_row, 0, format, low.data(), GEGL_AUTO_ROWSTRIDE);
      const gint done = y - area.y + 1;
      if (mode != GIMP_RUN_NONINTERACTIVE && done % 64 == 0) gimp_progress_update(double(done) / area.height);
    }
    g_object_unref(result);
    g_object_unref(onto);
    g_object_unref(from);
    gimp_drawable_merge_shadow(lower, TRUE);
    gimp_drawable_update(lower, area.x - lx, area.y - ly, area.width, area.height);
    if (mode != GIMP_RUN_NONINTERACTIVE) gimp_progress_update(1.0);
  }
  if (lower_mask) gimp_layer_remove_mask(lower, GIMP_MASK_DISCARD);
  gimp_layer_set_opacity(lower, 100.0);
  gimp_image_remove_layer(image, upper);
  gimp_image_set_active_layer(image, lower);
  if (saved > 0) {
    gimp_image_select_item(image, GIMP_CHANNEL_OP_REPLACE, saved);
    gimp_image_remove_channel(image, saved);
  }
  gimp_image_undo_group_end(image);
  return {GIMP_PDB_SUCCESS, ""};
}

void run(const gchar *name, gint nparams, const GimpParam *param, gint *nreturn_vals,
         GimpParam **return_vals) {
  static GimpParam values[2];
  static std::string message;
  *return_vals = values;
  *nreturn_vals = 1;
  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = GIMP_PDB_SUCCESS;
  auto fail = [&](GimpPDBStatusType status, const std::string &text) {
    message = text;
    values[0].data.d_status = status;
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = const_cast<gchar *>(message.c_str());
    *nreturn_vals = 2;
    g_printerr("pallemo-gimp: %s\n", message.c_str());
  };
  if (nparams != 3) return fail(GIMP_PDB_CALLING_ERROR, "expects run-mode, image and drawable");
  const auto mode = GimpRunMode(param[0].data.d_int32);
  const gint32 image = param[1].data.d_image, drawable = param[2].data.d_drawable;

  gegl_init(nullptr, nullptr);
  const std::string path = module_path();
  pallemo_hostkit::Module module;
  std::string error;
  if (!module.load(path, error)) return fail(GIMP_PDB_EXECUTION_ERROR, pallemo_hostkit::printable(path + ": " + error));
  const char *key = name + std::strlen(kProcedurePrefix);
  const std::int32_t func = pallemo_hostkit::find_blend_func(module.catalogue(), key);
  if (func < 0)
    return fail(GIMP_PDB_CALLING_ERROR,
                pallemo_hostkit::printable(path + ": no blend function \"" + key + "\" (known: " +
                                           pallemo_hostkit::known_keys(module.catalogue()) + ")"));

  const Failure f = merge_down(module.exports(), func, image, drawable, mode);
  if (f.status != GIMP_PDB_SUCCESS) return fail(f.status, f.message);
  if (mode != GIMP_RUN_NONINTERACTIVE) gimp_displays_flush();
}

}  // namespace

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

MAIN()
