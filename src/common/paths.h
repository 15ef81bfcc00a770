// Joining path and address parts with a separator only where neither side has one.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace rz {

std::string MakePath(std::initializer_list<std::string_view> parts, bool trailingSep = false, char sep = '/');
std::string MakeUrlPath(std::initializer_list<std::string_view> parts, bool trailingSep = false);

// The absolute, normalised form of a path ("." and ".." folded away), links not resolved.
std::string AbsolutePath(const std::string& path);

// The folder part of a path, without its trailing "/" ("" for a bare name).
std::string ExtractFileDir(std::string_view path);
// The last component of a path (the whole of a bare name), a view into it.
std::string_view ExtractFileName(std::string_view path);

bool DirectoryExists(const std::string& path);
bool FileExists(const std::string& path);  // a regular file, links followed

}  // namespace rz
