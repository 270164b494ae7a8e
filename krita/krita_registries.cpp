#include "krita_registries.h"

#include <KoColorConversionSystem.h>
#include <KoColorConversionSystem_p.h>
#include <KoColorSpaceRegistry.h>
#include <KoCompositeOpRegistry.h>

#include <utility>

// Krita's colour-space registry names this struct its friend (Krita's own tests reach the
// conversion graph through it). The graph knows, through its interface to the registry, which
// factory makes each kind of colour space: the registry itself says it to no one.
struct FriendOfColorSpaceRegistry {
  static const KoColorConversionSystem *conversions(KoColorSpaceRegistry *registry) {
    return registry->colorConversionSystem();
  }
};

namespace pallemo_krita {
namespace {

// A private member by its name, through an explicit instantiation, which the language exempts
// from access checking: Reach<Tag, &Class::member> defines member_of(Tag), the pointer to it.
template <typename Tag, auto Member>
struct Reach {
  friend constexpr auto member_of(Tag) { return Member; }
};
struct ModeList {
  friend constexpr auto member_of(ModeList);
};
struct ModeCategories {
  friend constexpr auto member_of(ModeCategories);
};
struct ConversionGraph {
  friend constexpr auto member_of(ConversionGraph);
};
template struct Reach<ModeList, &KoCompositeOpRegistry::m_map>;
template struct Reach<ModeCategories, &KoCompositeOpRegistry::m_categories>;
template struct Reach<ConversionGraph, &KoColorConversionSystem::d>;

// A factory's protected makers, called on another factory: a class derived from the factory may
// name them as its own.
struct Makers : KoColorSpaceFactory {
  static KoColorSpace *colour_space(const KoColorSpaceFactory *f, const KoColorProfile *profile) {
    return (f->*(&Makers::createColorSpace))(profile);
  }
  static KoColorProfile *colour_profile(const KoColorSpaceFactory *f, const QByteArray &raw) {
    return (f->*(&Makers::createColorProfile))(raw);
  }
};

// Krita's factory of one kind of colour space, answering as it does, but whose colour spaces get
// the extension's ops as they are made (under the registry's lock, before any other thread can
// see them).
class FactoryWithOps : public KoColorSpaceFactory {
 public:
  FactoryWithOps(const KoColorSpaceFactory *krita, std::function<void(KoColorSpace *)> add_ops)
      : krita_(krita), add_ops_(std::move(add_ops)) {}

  QString id() const override { return krita_->id(); }
  QString name() const override { return krita_->name(); }
  bool userVisible() const override { return krita_->userVisible(); }
  KoID colorModelId() const override { return krita_->colorModelId(); }
  KoID colorDepthId() const override { return krita_->colorDepthId(); }
  bool profileIsCompatible(const KoColorProfile *profile) const override {
    return krita_->profileIsCompatible(profile);
  }
  QString colorSpaceEngine() const override { return krita_->colorSpaceEngine(); }
  bool isHdr() const override { return krita_->isHdr(); }
  int referenceDepth() const override { return krita_->referenceDepth(); }
  QList<KoColorConversionTransformationFactory *> colorConversionLinks() const override {
    return krita_->colorConversionLinks();
  }
  int crossingCost() const override { return krita_->crossingCost(); }
  QString defaultProfile() const override { return krita_->defaultProfile(); }

 protected:
  KoColorSpace *createColorSpace(const KoColorProfile *profile) const override {
    KoColorSpace *cs = Makers::colour_space(krita_, profile);
    if (cs) add_ops_(cs);
    return cs;
  }
  KoColorProfile *createColorProfile(const QByteArray &raw) const override {
    return Makers::colour_profile(krita_, raw);
  }

 private:
  // Krita's own factory, which Krita's registry keeps after this one took its place, as it keeps
  // this one: Krita 5.1's never frees either; 5.2's deletes, at exit, every colour space first
  // (each deleting its ops), then the factories it holds (this one), then those replaced
  // (Krita's). So nothing is deleted twice (5.2's factories keep no colour space of their own:
  // the registry alone deletes them) and this one, which calls Krita's only to make a colour space
  // or a profile, never does so after Krita's is gone; its destructor does not touch it.
  const KoColorSpaceFactory *krita_;
  std::function<void(KoColorSpace *)> add_ops_;
};

}  // namespace

void list_blending_mode(const KoID &category, const KoID &mode) {
  auto &registry = const_cast<KoCompositeOpRegistry &>(KoCompositeOpRegistry::instance());
  auto &categories = registry.*member_of(ModeCategories{});
  if (!categories.contains(category)) categories.append(category);
  auto &modes = registry.*member_of(ModeList{});
  if (!modes.contains(category, mode)) modes.insert(category, mode);
}

bool add_ops_to_every_new_colour_space(const KoID &model, const KoID &depth,
                                       std::function<void(KoColorSpace *)> add_ops) {
  KoColorSpaceRegistry *registry = KoColorSpaceRegistry::instance();
  const KoColorConversionSystem *graph = FriendOfColorSpaceRegistry::conversions(registry);
  const auto *krita = (graph->*member_of(ConversionGraph{}))->registryInterface->colorSpaceFactory(model.id(), depth.id());
  if (!krita) return false;
  // The registry keeps one factory an id: the last one added takes the place of the one before,
  // the colour spaces already made stay where they are, and the conversion graph's nodes of that
  // kind are told of the new factory, which answers for them exactly as the old one did.
  registry->add(new FactoryWithOps(krita, std::move(add_ops)));
  return true;
}

}  // namespace pallemo_krita
