// The origins of the session cookies that logins handed to their callers, so that a cookie given
// back goes to the origin that set it and to no other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/cookie_manager.h"

namespace rz::server {

// Remembers each cookie's origin (PelkCookie::origin), found again by its name and value. The
// most recent few thousand are kept: a caller that hands back a cookie older than that is
// treated as one that made it itself.
void RememberHandedCookies(const http::PelkCookieArray& cookies);

// The origin of a cookie that a login of this process handed out; nothing for one it never did.
std::optional<std::string> HandedCookieOrigin(std::string_view name, std::string_view value);

}  // namespace rz::server
