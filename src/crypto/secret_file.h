// Files that hold secrets (private keys): readable and writable by their owner only.
#pragma once

#include <string>
#include <string_view>

namespace rz {

// Replaces the file's content. The file is made owner-only (0600), whether it is new or not,
// before any byte is written.
void WriteSecretFile(const std::string& fileName, std::string_view content);

}  // namespace rz
