// Krita's configure-time header (KoConfig.h.cmake in its source), written out by hand for the
// definitions its pigment headers read. HAVE_OPENEXR stays undefined although Debian's Krita
// has it: it only adds half-float helpers and functions, none a virtual one or a member of a
// class the extension uses, so no class layout changes, and it would need OpenEXR's headers.
#ifndef KOCONFIG_H
#define KOCONFIG_H

#if defined(__x86_64__) || defined(__aarch64__) || defined(__ppc64__)
#define ENV64BIT
#else
#define ENV32BIT
#endif

#define _FILE_OFFSET_BITS 64
#define HAVE_LCMS2 1
#define HAVE_LCMS24 1

#endif  // KOCONFIG_H
