// The process-wide default handlers, empty until a host sets them.
#include "http/http_handlers.h"

#include "common/no_destructor.h"

namespace rz::http {
namespace {

// Made at load, never lazily: see common/fork_safety.h.
NoDestructor<HandlerSlot<KeyPasswordHandler>> keyPasswordSlot;
NoDestructor<HandlerSlot<BadKeyPasswordHandler>> badKeyPasswordSlot;
NoDestructor<HandlerSlot<AuthorizeHandler>> authorizeSlot;
NoDestructor<HandlerSlot<WgetAuditHook>> wgetAuditSlot;

}  // namespace

HandlerSlot<KeyPasswordHandler>& DefaultOnGetPrivateKeyPassword() {
  return *keyPasswordSlot;
}

HandlerSlot<BadKeyPasswordHandler>& DefaultOnBadPrivateKeyPassword() {
  return *badKeyPasswordSlot;
}

HandlerSlot<AuthorizeHandler>& DefaultOnHttpAuthorize() {
  return *authorizeSlot;
}

HandlerSlot<WgetAuditHook>& OnWgetAudit() {
  return *wgetAuditSlot;
}

}  // namespace rz::http
