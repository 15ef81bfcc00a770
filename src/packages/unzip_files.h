// Extracting chosen files of any zip archive into a folder, for the module's unzip.
#pragma once

#include <string>
#include <vector>

namespace rz::packages {

// Extracts the entries of `zipFile` that match one of `masks` (wildcards, ASCII case ignored; all
// entries when there are none) into `target`, created with its parents when missing, or into the
// current folder when `target` is empty. With `fullPaths` false each file lands under its bare
// name. Returns the files written, each as `target` followed by its name in the archive; folders
// are not listed. Raises when the archive is missing, the folder cannot be made, or an entry
// cannot be extracted.
std::vector<std::string> UnzipFiles(const std::string& zipFile, const std::string& target,
                                    const std::vector<std::string>& masks, bool fullPaths);

}  // namespace rz::packages
