// Builders of the two submodules: created once, kept for the life of the process.
#include "module/submodules.h"

#include "common/program_version.h"
#include "module/memcache_type.h"
#include "module/oidc_type.h"

namespace rz::module {
namespace {

// One slot per submodule, which BuildOnce uses to build each module a single time.
py::ModuleSlot openIdConnect;
py::ModuleSlot pelkMemcache;

void AddOpenIdConnectClientType(py::ModuleBuilder& module) {
  module.AddType("OpenIdConnectClient", BuildOpenIdConnectClientType());
}

void AddMemcacheClientType(py::ModuleBuilder& module) {
  module.AddType("PelkMemcacheClient", BuildPelkMemcacheClientType());
}

}  // namespace

// Every call returns the same builder from the slot. makeLive is passed on to BuildOnce, and the
// version text is given as the module's version.
py::ModuleBuilder& CreateOpenIdConnectModule(bool makeLive) {
  return py::BuildOnce(openIdConnect, "openidconnect", "Provide openidconnect classes for client and application",
                       AddOpenIdConnectClientType, makeLive, ProgramVersionText().c_str());
}

// Built the same way as openidconnect, with one type, PelkMemcacheClient.
py::ModuleBuilder& CreatePelkMemcacheModule(bool makeLive) {
  return py::BuildOnce(pelkMemcache, "pelkmemcache", "Provide interfaces to pelk memcache http server",
                       AddMemcacheClientType,
                       makeLive, ProgramVersionText().c_str());
}

}  // namespace rz::module
