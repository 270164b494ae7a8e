// What CMake's generate_export_header writes for Krita's kritapigment library in Krita's own build,
// written out by hand: the extension only imports from the library, which Debian built with
// hidden visibility and these macros.
#ifndef KRITAPIGMENT_EXPORT_H
#define KRITAPIGMENT_EXPORT_H

#define KRITAPIGMENT_EXPORT __attribute__((visibility("default")))
#define KRITAPIGMENT_NO_EXPORT __attribute__((visibility("hidden")))
#define KRITAPIGMENT_DEPRECATED __attribute__((__deprecated__))
#define KRITAPIGMENT_DEPRECATED_EXPORT KRITAPIGMENT_EXPORT KRITAPIGMENT_DEPRECATED
#define KRITAPIGMENT_DEPRECATED_NO_EXPORT KRITAPIGMENT_NO_EXPORT KRITAPIGMENT_DEPRECATED

#endif  // KRITAPIGMENT_EXPORT_H
