// What CMake's generate_export_header writes for Krita's kritaglobal library in Krita's own build,
// written out by hand: the extension only imports from the library, which Debian built with
// hidden visibility and these macros.
#ifndef KRITAGLOBAL_EXPORT_H
#define KRITAGLOBAL_EXPORT_H

#define KRITAGLOBAL_EXPORT __attribute__((visibility("default")))
#define KRITAGLOBAL_NO_EXPORT __attribute__((visibility("hidden")))
#define KRITAGLOBAL_DEPRECATED __attribute__((__deprecated__))
#define KRITAGLOBAL_DEPRECATED_EXPORT KRITAGLOBAL_EXPORT KRITAGLOBAL_DEPRECATED
#define KRITAGLOBAL_DEPRECATED_NO_EXPORT KRITAGLOBAL_NO_EXPORT KRITAGLOBAL_DEPRECATED

#endif  // KRITAGLOBAL_EXPORT_H
