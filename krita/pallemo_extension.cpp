// kritapallemo: a Krita colour-space extension that adds the module's blend functions as layer
// blending modes. Krita loads it while it makes its colour-space registry; it loads the module
// as any host does (the pallemo.so beside this file, or $PALLEMO_MODULE) and adds one composite
// op per catalogue entry, id "pallemo_" + key, to every 8-bit RGBA colour space and every 8-bit
// grey-alpha one: those of every profile Krita knows now, and those it makes later, for a profile
// first met in a file or made in the session. The modes are listed among Krita's own, under
// their display names, so that the Layers docker shows and offers them.
#include <KoColorModelStandardIds.h>
#include <KoColorProfile.h>
#include <KoColorSpace.h>
#include <KoColorSpaceRegistry.h>
#include <kpluginfactory.h>

#include <QByteArray>
#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <vector>

#include "catalogue.h"
#include "krita_registries.h"
#include "locate.h"
#include "module_loader.h"
#include "pallemo_composite_op.h"
#include "printable.h"

#ifndef PALLEMO_KRITA_BUILT_FOR
#error "PALLEMO_KRITA_BUILT_FOR: the version of the Krita whose headers this is built with"
#endif

namespace {

using pallemo_krita::AlphaRounding;
using pallemo_krita::Layout;

// The Krita version this extension is built for, findable in the file itself by the Python
// plug-in, which reads it where Krita refused to load the extension.
__attribute__((used)) const char kBuiltFor[] = "pallemo-krita-built-for=" PALLEMO_KRITA_BUILT_FOR;

// The version as the file holds it, read as bytes: what the Python plug-in reads there too.
std::string built_for_krita() {
  std::string version;
  for (const volatile char *c = kBuiltFor + sizeof("pallemo-krita-built-for=") - 1; *c; ++c) version += *c;
  return version;
}

// The ids of the ops added, one a line: what pallemo_krita_blending_modes() reports.
std::string &added_modes() {
  static std::string modes;
  return modes;
}

// Why no mode was added ("" where they were): what pallemo_krita_problem() reports.
std::string &problem() {
  static std::string text;
  return text;
}

// The module the extension uses: $PALLEMO_MODULE, else the one beside this file.
std::string module_path() {
  return pallemo_hostkit::locate_module("", pallemo_hostkit::folder_of(reinterpret_cast<const void *>(&module_path)));
}

// The category the modes are listed under in Krita's blending-mode lists.
const KoID &category() {
  static const KoID id(QStringLiteral("pallemo"), QStringLiteral("pallemo"));
  return id;
}

// One blending mode: its op id, the label Krita shows for it, and the function behind it.
struct Mode {
  QString id;
  QString label;
  pallemo_krita::BlendFunction function;
};

// One kind of colour space the ops go to: its model and depth, its layout and its Normal's rounding.
struct Target {
  KoID model;
  Layout layout;
  AlphaRounding rounding;
  quint32 pixel_size;
  pallemo_krita::AlphaArithmetic arithmetic;
};

// Krita 5.2's 8-bit RGBA Normal scales the alpha in float (KoOptimizedCompositeOpOver32), 5.1's
// on 8-bit values.
#if PALLEMO_KRITA_FLOAT_NORMAL
constexpr pallemo_krita::AlphaArithmetic kRgbaArithmetic = pallemo_krita::AlphaArithmetic::kFloat;
#else
constexpr pallemo_krita::AlphaArithmetic kRgbaArithmetic = pallemo_krita::AlphaArithmetic::kInteger;
#endif

// Adds every mode to `cs`, where it is of the target's layout and lacks them.
void add_modes(KoColorSpace *cs, const std::vector<Mode> &modes, const Target &target) {
  if (cs->pixelSize() != target.pixel_size) return;
  for (const Mode &mode : modes) {
    if (cs->hasCompositeOp(mode.id)) continue;
    // The colour space owns the op: Krita 5.2's registry deletes both at exit, 5.1's neither.
    cs->addCompositeOp(new pallemo_krita::PallemoCompositeOp(cs, mode.id, category().id(), mode.function,
                                                            target.layout, target.rounding, target.arithmetic));
  }
}

// The modes go to every colour space of the target's kind that Krita will make, and to those of
// every profile it knows now (made here where they were not yet).
void add_everywhere(const std::vector<Mode> &modes, const Target &target) {
  KoColorSpaceRegistry *registry = KoColorSpaceRegistry::instance();
  pallemo_krita::add_ops_to_every_new_colour_space(
      target.model, Integer8BitsColorDepthID, [modes, target](KoColorSpace *cs) { add_modes(cs, modes, target); });
  const QString id = registry->colorSpaceId(target.model, Integer8BitsColorDepthID);
  for (const KoColorProfile *profile : registry->profilesFor(id)) {
    const KoColorSpace *cs = registry->colorSpace(target.model.id(), Integer8BitsColorDepthID.id(), profile);
    if (cs) add_modes(const_cast<KoColorSpace *>(cs), modes, target);
  }
}

class PallemoExtension : public QObject {
  Q_OBJECT
 public:
  PallemoExtension(QObject *parent, const QVariantList &) : QObject(parent) {
    // Krita 5.1 and 5.2 load a colour-space extension whatever Krita it was built for (it makes the
    // query on X-Pigment-PluginVersion and then does not use it): one built for another Krita
    // touches nothing of this one's.
    const std::string krita = QCoreApplication::applicationVersion().toStdString(), built_for = built_for_krita();
    if (krita != built_for) {
      problem() = "this pallemo extension (kritapallemo.so) was built for Krita " + built_for + ", and this is Krita " +
                  krita + ". Build it again against this Krita (scripts/krita-headers, then cmake --build) and "
                  "restart Krita.";
      std::fprintf(stderr, "kritapallemo: built for Krita %s, and this is Krita %s; no pallemo blending mode is "
                   "available\n", built_for.c_str(), krita.c_str());
      return;
    }
    // Never unloaded, not even by the static destructors at exit: the ops hold the module's
    // functions for as long as their colour spaces live, and Krita 5.2's colour-space registry,
    // made before this object and so destroyed after it, deletes them (and could composite
    // through them until then). A static Module would close the module first.
    static pallemo_hostkit::Module &module = *new pallemo_hostkit::Module;
    const std::string path = module_path();
    std::string error;
    if (!module.load(path, error)) {
      // The path and the loader's words are shown as every host shows a file name: escaped.
      const std::string said = pallemo_hostkit::printable(path + ": " + error);
      problem() = "the pallemo extension could not load its module (" + said +
                  "). Put a whole pallemo.so beside kritapallemo.so (or name one in PALLEMO_MODULE) and restart Krita.";
      std::fprintf(stderr, "kritapallemo: %s; no pallemo blending mode is available\n", said.c_str());
      return;
    }
    const pallemo_hostkit::Exports &e = module.exports();
    std::vector<Mode> modes;
    for (const pallemo_hostkit::CatalogueEntry &entry : module.catalogue()) {
      if (entry.key.empty()) continue;
      const QString key = QString::fromStdString(entry.key);
      const QString name = QString::fromStdString(entry.name);
      modes.push_back({QStringLiteral("pallemo_") + key, name.isEmpty() ? key : name + QStringLiteral(" (") + key + ')',
                       {e.merge, e.blend, entry.index}});
    }
    // Listed first: an op takes its description from the list as it is made.
    for (const Mode &mode : modes) pallemo_krita::list_blending_mode(category(), KoID(mode.id, mode.label));
    add_everywhere(modes, {RGBAColorModelID, Layout::kBgra, AlphaRounding::kExact, 4, kRgbaArithmetic});
    add_everywhere(modes, {GrayAColorModelID, Layout::kGreyAlpha, AlphaRounding::kKritaMult3, 2,
                           pallemo_krita::AlphaArithmetic::kInteger});
    for (const Mode &mode : modes) added_modes() += mode.id.toStdString() + "\n";
  }
};

}  // namespace

// What the Python plug-in asks of this library, which it finds already loaded by its name.
extern "C" {

// The blending modes this extension added, one id a line ("" when the module did not load).
__attribute__((visibility("default"))) const char *pallemo_krita_blending_modes() {
  return added_modes().c_str();
}

// Why no mode was added, and what to do, in words for the painter; "" where the modes were added.
__attribute__((visibility("default"))) const char *pallemo_krita_problem() { return problem().c_str(); }

// The Krita version this extension is built for.
__attribute__((visibility("default"))) const char *pallemo_krita_built_for() {
  static const std::string version = built_for_krita();
  return version.c_str();
}

// 1 where a colour space of this model, depth and profile (by name; "" for the default) has the
// blending mode `mode` (a layer composites through it there), else 0. The colour space is made
// if Krita has not made it yet, with the modes in it.
__attribute__((visibility("default"))) int pallemo_krita_has_mode(const char *model, const char *depth,
                                                                   const char *profile, const char *mode) {
  KoColorSpaceRegistry *registry = KoColorSpaceRegistry::instance();
  const QString m = QString::fromUtf8(model), d = QString::fromUtf8(depth), p = QString::fromUtf8(profile);
  const KoColorSpace *cs = p.isEmpty() ? registry->colorSpace(m, d) : registry->colorSpace(m, d, p);
  return cs && cs->hasCompositeOp(QString::fromUtf8(mode)) ? 1 : 0;
}

}  // extern "C"

K_PLUGIN_FACTORY_WITH_JSON(PallemoExtensionFactory, "kritapallemo.json", registerPlugin<PallemoExtension>();)

#include "pallemo_extension.moc"
