// The base directory of the installation: the root of lib/, conf.d/, ssl/ and the log folder.
#pragma once

#include <string>

namespace rz {

// First of: the cached value, the option "pelkbasedir", $PELKBASEDIR, the folder derived from the
// running executable (its parent when it lives in "bin"), else "/opt/pelk". Never fails.
std::string GetBaseDir();

// Replaces the cached base directory; an empty text clears the cache.
void SetBaseDir(const std::string& dir);

// The absolute path of the running executable ("" when the kernel does not say).
std::string ExecutablePath();

}  // namespace rz
