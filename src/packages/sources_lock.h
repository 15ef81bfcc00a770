// One writer at a time in a sources folder, and the files a killed signing left in it.
#pragma once

#include <string>
#include <vector>

#include "common/folder_lock.h"

namespace rz::packages {

// Locks the sources folder for a writer of its signature files: signing, re-signing, saving the
// control into it, merging a stripped package. Two such writers at once would each leave a part of
// their own, and the folder would verify with neither: the later one fails instead, before it
// changes anything, with EPelkPackage "Package sources folder <path> is being written by another
// process or thread: try again once it is done".
FolderLock LockSourcesFolder(const std::string& sourcesPath);

// Deletes the new files that writers of `names` (paths below the folder, such as "PELK/control")
// put beside them and never renamed, because they were killed first. Safe only under
// LockSourcesFolder, where no writer is about to rename one. Walks and checks of the folder leave
// such files out whether or not they are deleted: one that cannot be is left.
void RemoveLeftoversOf(const std::string& sourcesPath, const std::vector<std::string>& names);

}  // namespace rz::packages
