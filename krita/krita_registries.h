// The three places in Krita 5's registries (5.1 and 5.2 alike) the extension changes, and how it reaches them:
// Krita has no public way to list a blending mode of a plug-in's own, to find the factory that
// makes a kind of colour space, or to have a colour space made later (for a profile first met in
// a file) get the ops an extension adds. These reach exactly the members the headers of the
// installed Krita declare; the extension is built against those headers only.
#ifndef PALLEMO_KRITA_REGISTRIES_H
#define PALLEMO_KRITA_REGISTRIES_H

#include <KoColorSpaceFactory.h>
#include <KoID.h>

#include <functional>

class KoColorSpace;

namespace pallemo_krita {

// Adds `mode` under `category` to Krita's list of blending modes (KoCompositeOpRegistry): the
// list the Layers docker's blending-mode box and the brush's are made from, and the display name
// Krita shows for the mode's id anywhere. A category it does not have is appended. Call before
// any window exists: the docker reads the list once, and the list is not locked.
void list_blending_mode(const KoID &category, const KoID &mode);

// Every colour space that the colour-space registry makes from now on for this model and depth,
// whatever its profile, is handed to `add_ops` before anyone else sees it: the registry's factory
// of that kind is replaced by one that makes its colour spaces through the original and then adds
// the ops. Colour spaces made before are not touched. False where the registry has no factory of
// that kind.
bool add_ops_to_every_new_colour_space(const KoID &model, const KoID &depth,
                                       std::function<void(KoColorSpace *)> add_ops);

}  // namespace pallemo_krita

#endif  // PALLEMO_KRITA_REGISTRIES_H
