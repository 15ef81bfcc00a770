// Mapping the one OpenSSL copy the whole process must share, before anything that links it loads.
#pragma once

#include <string>

namespace rz {

struct OpenSslLibraries {
  std::string cryptoPath;  // the file the directory rule names
  std::string sslPath;
  std::string warning;     // set when the process already had another copy mapped
};

// Loads libcrypto then libssl from $PELK_LIBCRYPTO_BASE_DIR, else from <baseDir>/lib, with
// RTLD_GLOBAL, so that libraries linked against OpenSSL's SONAMEs bind to these copies. Falls back
// to the system's copies. Requires OpenSSL 3.0 or later. Raises "Unable to load OpenSSL from %s".
OpenSslLibraries LoadOpenSslLibraries(const std::string& baseDir);

}  // namespace rz
