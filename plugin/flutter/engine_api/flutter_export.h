#ifndef FLUTTER_EXPORT_H_
#define FLUTTER_EXPORT_H_
// The engine's C interface, with the names of Flutter's Windows embedding, written for
// this project from Flutter's public API reference. In a Flutter application the
// embedding's own headers and flutter_windows.dll are used; ours stand behind the test
// hosts. The engine library itself defines FLUTTER_DESKTOP_LIBRARY.
#ifndef FLUTTER_EXPORT
#ifdef FLUTTER_DESKTOP_LIBRARY
#ifdef _WIN32
#define FLUTTER_EXPORT __declspec(dllexport)
#else
#define FLUTTER_EXPORT __attribute__((visibility("default")))
#endif
#else
#ifdef _WIN32
#define FLUTTER_EXPORT __declspec(dllimport)
#else
#define FLUTTER_EXPORT
#endif
#endif
#endif

#endif  // FLUTTER_EXPORT_H_
