// Relays the progress of a zip write to a progress notification, and its cancellation back.
#pragma once

#include <memory>

#include "common/progress.h"
#include "crypto/digest.h"
#include "packages/zip_archive.h"

namespace rz::packages {

// Hooks that report at most every 500 ms ("<description>", percent of 100), finish the
// notification at 100 %, and stop the write when the notification is cancelled (the write then
// fails with "Canceled by user"). Without a notification the hooks do nothing.
ZipProgressHooks ZipProgressFor(std::shared_ptr<ProgressNotification> reporter, std::string description);

// Hashing progress of files: "Hashing file <name>" at the start, the bytes done after; a
// cancelled notification stops the hashing with "Canceled by user".
crypto::HashProgress HashProgressFor(std::shared_ptr<ProgressNotification> reporter);

}  // namespace rz::packages
