"""pallemo in Krita: Layer > pallemo > Set blending mode and Merge down, one entry per blend function."""
from krita import Krita

from .extension import PallemoExtension

Krita.instance().addExtension(PallemoExtension(Krita.instance()))
