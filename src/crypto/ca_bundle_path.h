// Where the system's CA bundle is.
#pragma once

#include <string>

namespace rz {

// The embedded Python's certifi bundle under the base directory, else Debian's, else Red Hat's
// bundle path (returned whether it exists or not).
std::string GetSystemCABundlePath();

}  // namespace rz
