// One writer at a time in a sources folder or a package file, and the files a killed signing left
// in a folder.
#pragma once

#include <string>
#include <vector>

#include "common/folder_lock.h"
#include "packages/zip_archive.h"

namespace rz::packages {

// Locks the sources folder for a writer of its signature files: signing, re-signing, saving the
// control into it, merging a stripped package. Two such writers at once would each leave a part of
// their own, and the folder would verify with neither: the later one fails instead, before it
// changes anything, with EPelkPackage "Package sources folder <path> is being written by another
// process or thread: try again once it is done".
FolderLock LockSourcesFolder(const std::string& sourcesPath);

// Locks the package file at `path` that `package` opened, for a writer that rewrites it from that
// open file; the later of two writers fails the same way, with EPelkPackage "Package file <path>
// is being written by another process or thread: try again once it is done".
FolderLock LockPackageFile(const std::string& path, const ZipReader& package);

// Deletes the new files that writers of `names` (paths below the folder, such as "PELK/control")
// put beside them and never renamed, because they were killed first: regular files named as
// AsideFileName names the new file of one of `names`, in that name's own folder. Only for files
// that none but our writers replace, and all of them under LockSourcesFolder (the four a
// signature is made of): there such a file is a leftover, since no writer is about to rename it.
// Any other file is the folder's, whatever its name: walks list it and checks count it, so a
// leftover that cannot be deleted makes the folder fail its check rather than go unsigned.
void RemoveLeftoversOf(const std::string& sourcesPath, const std::vector<std::string>& names);

}  // namespace rz::packages
