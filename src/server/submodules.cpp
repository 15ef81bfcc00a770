// Builders of the two submodules: created once, kept for the life of the process.
#include "server/submodules.h"

#include <memory>

#include "common/no_destructor.h"
#include "common/version.h"

namespace rz::server {
namespace {

using Slot = NoDestructor<std::unique_ptr<py::ModuleBuilder>>;

py::ModuleBuilder& BuildOnce(Slot& slot, const char* name, const char* doc, bool makeLive) {
  if (!*slot) *slot = std::make_unique<py::ModuleBuilder>(name, doc);
  py::ModuleBuilder& module = **slot;
  if (makeLive && !module.IsLive()) {
    module.MakeLive();
    module.SetAttribute("__version__", ProgramVersionText());
  }
  return module;
}

Slot openIdConnect;
Slot pelkMemcache;

}  // namespace

py::ModuleBuilder& CreateOpenIdConnectModule(bool makeLive) {
  return BuildOnce(openIdConnect, "openidconnect", "Provide openidconnect classes for client and application", makeLive);
}

py::ModuleBuilder& CreatePelkMemcacheModule(bool makeLive) {
  return BuildOnce(pelkMemcache, "pelkmemcache", "Client of the agent's key/value cache service", makeLive);
}

}  // namespace rz::server
