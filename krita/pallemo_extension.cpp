// kritapallemo: a Krita colour-space extension that adds the module's blend functions as layer
// blending modes. Krita loads it while it makes its colour-space registry; it loads the module
// as any host does (the pallemo.so beside this file, or $PALLEMO_MODULE) and adds one composite
// op per catalogue entry, id "pallemo_" + key, to every 8-bit RGBA colour space (one per
// profile Krita knows) and every 8-bit grey-alpha one.
#include <KoColorModelStandardIds.h>
#include <KoColorProfile.h>
#include <KoColorSpace.h>
#include <KoColorSpaceRegistry.h>
#include <kpluginfactory.h>

#include <QtGlobal>

#include <cstdio>
#include <string>

#include "catalogue.h"
#include "locate.h"
#include "module_loader.h"
#include "pallemo_composite_op.h"

namespace {

using pallemo_krita::AlphaRounding;
using pallemo_krita::Layout;

// The ids of the ops added, one a line: what pallemo_krita_blending_modes() reports.
std::string &added_modes() {
  static std::string modes;
  return modes;
}

// The module the extension uses: $PALLEMO_MODULE, else the one beside this file.
std::string module_path() {
  return pallemo_hostkit::locate_module("", pallemo_hostkit::folder_of(reinterpret_cast<const void *>(&module_path)));
}

// One kind of colour space the ops go to: its model and depth, its layout and its Normal's rounding.
struct Target {
  KoID model;
  Layout layout;
  AlphaRounding rounding;
  quint32 pixel_size;
};

// Krita's composite ops take their description from its fixed list of modes, which warns once
// per op about an id it does not know: while the ops are made, those warnings are dropped.
QtMessageHandler g_previous_handler = nullptr;

void drop_unknown_mode_warnings(QtMsgType type, const QMessageLogContext &context, const QString &text) {
  if (type == QtWarningMsg && text.startsWith(QStringLiteral("Got null display name for composite op")) &&
      text.contains(QStringLiteral("\"pallemo_")))
    return;
  g_previous_handler(type, context, text);
}

// Adds an op for every catalogue entry to every colour space of `target`, one per known profile.
void add_ops(const pallemo_hostkit::Exports &e, const std::vector<pallemo_hostkit::CatalogueEntry> &entries,
             const Target &target) {
  KoColorSpaceRegistry *registry = KoColorSpaceRegistry::instance();
  const QString id = registry->colorSpaceId(target.model, Integer8BitsColorDepthID);
  for (const KoColorProfile *profile : registry->profilesFor(id)) {
    const KoColorSpace *cs = registry->colorSpace(target.model.id(), Integer8BitsColorDepthID.id(), profile);
    if (!cs || cs->pixelSize() != target.pixel_size) continue;
    for (const pallemo_hostkit::CatalogueEntry &entry : entries) {
      const QString op = QStringLiteral("pallemo_") + QString::fromStdString(entry.key);
      if (entry.key.empty() || cs->hasCompositeOp(op)) continue;
      // Colour spaces are never freed while Krita runs; the op lives as long as its colour space.
      const_cast<KoColorSpace *>(cs)->addCompositeOp(new pallemo_krita::PallemoCompositeOp(
          cs, op, {e.merge, e.blend, entry.index}, target.layout, target.rounding));
    }
  }
}

class PallemoExtension : public QObject {
  Q_OBJECT
 public:
  PallemoExtension(QObject *parent, const QVariantList &) : QObject(parent) {
    // Never unloaded: the ops call into the module for as long as Krita runs.
    static pallemo_hostkit::Module module;
    const std::string path = module_path();
    std::string error;
    if (!module.load(path, error)) {
      std::fprintf(stderr, "kritapallemo: %s: %s; no pallemo blending mode is available\n", path.c_str(),
                   error.c_str());
      return;
    }
    const auto &entries = module.catalogue();
    g_previous_handler = qInstallMessageHandler(drop_unknown_mode_warnings);
    add_ops(module.exports(), entries, {RGBAColorModelID, Layout::kBgra, AlphaRounding::kExact, 4});
    add_ops(module.exports(), entries, {GrayAColorModelID, Layout::kGreyAlpha, AlphaRounding::kKritaMult3, 2});
    qInstallMessageHandler(g_previous_handler);
    for (const auto &entry : entries)
      if (!entry.key.empty()) added_modes() += "pallemo_" + entry.key + "\n";
  }
};

}  // namespace

// The blending modes this extension added, one id a line ("" when the module did not load): for
// the Python plug-in, which finds this library already loaded by its name.
extern "C" __attribute__((visibility("default"))) const char *pallemo_krita_blending_modes() {
  return added_modes().c_str();
}

K_PLUGIN_FACTORY_WITH_JSON(PallemoExtensionFactory, "kritapallemo.json", registerPlugin<PallemoExtension>();)

#include "pallemo_extension.moc"
