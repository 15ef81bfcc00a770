// The system CA bundle. (The HTTP helpers extend this unit with server chains and the small
// per-server CA bundles.)
#pragma once

#include <string>

namespace rz {

// <base>/lib/python3.11/site-packages/certifi/cacert.pem, else the Debian, else the Red Hat bundle.
std::string GetSystemCABundlePath();

}  // namespace rz
