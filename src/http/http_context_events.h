// The event handlers a connection context carries (repositories and servers alike): one storage
// for the four of them, so that a copy of the settings copies all of them in one step.
#pragma once

#include "http/http_handlers.h"

namespace rz::http {

struct PelkHttpContextEvents {
  AuthorizeHandler onHttpAuthorize;
  KeyPasswordHandler onGetPrivateKeyPassword;
  BadKeyPasswordHandler onBadPrivateKeyPassword;
  ProxyErrorHandler onServerCallback;
};

}  // namespace rz::http
