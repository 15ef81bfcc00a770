// Opens a web page in the user's browser.
#pragma once

#include <string>

namespace rz::server {

// Runs `xdg-open` with the URL as its one argument (never through a shell) and returns at once;
// only http and https URLs are opened. False when nothing could be started; the URL is logged,
// so that a user without a desktop can open it by hand.
bool OpenUrlInBrowser(const std::string& url);

}  // namespace rz::server
