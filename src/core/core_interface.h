// What the loader hands to the core once OpenSSL is mapped.
#pragma once

#include "host/python.h"

extern "C" {

struct RzCoreStartInfo {
  int version;                  // kRzCoreInterfaceVersion
  const char* baseDir;          // the base directory the loader worked out
  const char* moduleFile;       // absolute path of the file Python imported
  const char* openSslWarning;   // non-empty when another OpenSSL copy was already mapped
};

using RzCoreInit = PyObject* (*)(const RzCoreStartInfo*);
}

inline constexpr int kRzCoreInterfaceVersion = 1;
inline constexpr const char* kRzCoreInitSymbol = "rizazovuraze_core_init";
inline constexpr const char* kRzCoreFileName = "librizazovuraze-core.so";
