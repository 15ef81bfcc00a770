// The file the Kerberos GSSAPI binding loads on first use.
#pragma once

#include <string>

namespace rz {

void SetGssapiLibraryPath(const std::string& path);
std::string GssapiLibraryPath();

}  // namespace rz
