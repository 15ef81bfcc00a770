// Builders of the two submodules: created once, kept for the life of the process.
#include "server/submodules.h"

#include "common/version.h"

namespace rz::server {
namespace {

py::ModuleSlot openIdConnect;
py::ModuleSlot pelkMemcache;

void NoMethods(py::ModuleBuilder&) {}

}  // namespace

py::ModuleBuilder& CreateOpenIdConnectModule(bool makeLive) {
  return py::BuildOnce(openIdConnect, "openidconnect", "Provide openidconnect classes for client and application",
                       NoMethods, makeLive, ProgramVersionText().c_str());
}

py::ModuleBuilder& CreatePelkMemcacheModule(bool makeLive) {
  return py::BuildOnce(pelkMemcache, "pelkmemcache", "Client of the agent's key/value cache service", NoMethods,
                       makeLive, ProgramVersionText().c_str());
}

}  // namespace rz::server
