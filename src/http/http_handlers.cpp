// The process-wide default handlers, empty until a host sets them.
#include "http/http_handlers.h"

#include "common/no_destructor.h"

namespace rz::http {

HandlerSlot<KeyPasswordHandler>& DefaultOnGetPrivateKeyPassword() {
  static NoDestructor<HandlerSlot<KeyPasswordHandler>> slot;
  return *slot;
}

HandlerSlot<BadKeyPasswordHandler>& DefaultOnBadPrivateKeyPassword() {
  static NoDestructor<HandlerSlot<BadKeyPasswordHandler>> slot;
  return *slot;
}

HandlerSlot<AuthorizeHandler>& DefaultOnHttpAuthorize() {
  static NoDestructor<HandlerSlot<AuthorizeHandler>> slot;
  return *slot;
}

HandlerSlot<WgetAuditHook>& OnWgetAudit() {
  static NoDestructor<HandlerSlot<WgetAuditHook>> slot;
  return *slot;
}

}  // namespace rz::http
