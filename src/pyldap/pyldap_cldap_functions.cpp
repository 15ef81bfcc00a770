// The pyldap functions that find domain controllers. They keep the interpreter lock for their
// whole run, network waits included.
#include "pyldap/pyldap_cldap_functions.h"

#include "common/exceptions.h"
#include "host/args.h"
#include "host/errors.h"
#include "host/py_converter.h"
#include "host/signature.h"
#include "ldap/discovery/cldap_discovery.h"
#include "ldap/discovery/cldap_socket.h"

namespace rz::pyldap {
namespace {

using BestControllerSignature =
    py::Signature<"Os|zi", "cldap_get_best_ldap_controller(ldap_servers, domain_name, name_server=None,timeout_ms=500)->str",
                  "Pick a domain controller at random, as host:port: among those of the client's site when a "
                  "given one names it, else among the given ones; empty when none">;
using ControllerSignature =
    py::Signature<"s|zi", "cldap_get_ldap_controller(domain_name,name_server=None,timeout_ms=500)->str",
                  "Find a domain controller of the domain through DNS and CLDAP, as host:port; empty when none">;
using DomainInfoSignature =
    py::Signature<"|zzzi",
                  "cldap_get_domain_info(domain_name, ldap_server_address, ldap_server_port=\"389\", timeout_ms=500) "
                  "-> dict">;

// Same 500 milliseconds as the defaults written in the three signatures; each parser leaves its
// timeoutMs at this value when the argument is left out.
constexpr int kDefaultTimeoutMs = 500;

// Time-outs are unsigned for the discovery; a negative one is refused before any network work.
int CheckedTimeout(int timeoutMs) {
  // Zero passes through unchanged, and only a negative value raises: -1 fails here, while 0 goes
  // on to the discovery as given.
  if (timeoutMs < 0) throw EPelkException("Range check error");
  return timeoutMs;
}

// PyDict_SetItemString takes its own reference to the value rather than taking over the caller's,
// and a failed insert has already set the Python error, which EPythonErrorAlreadySet carries out
// as it is.
void SetItem(PyObject* dict, const char* key, py::PyRef value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw py::EPythonErrorAlreadySet();
}

py::PyRef DomainInfoToPy(const ldap::CldapDomainInfo& info) {
  // Every value is built with Steal over Checked, so a failed allocation raises before SetItem is
  // reached, and the dict is returned only once every key is in.
  py::PyRef dict = py::PyRef::Steal(py::Checked(PyDict_New()));
  SetItem(dict.get(), "nt_version", py::PyRef::Steal(py::Checked(PyLong_FromUnsignedLong(info.ntVersion))));
  SetItem(dict.get(), "logon_type", py::StrFromUtf8(ldap::CldapLogonTypeToText(info.logonType)));
  SetItem(dict.get(), "flags", py::StrFromUtf8(ldap::CldapFlagsToText(info.flags)));
  SetItem(dict.get(), "guid", py::StrFromUtf8(GuidToText(info.guid, GuidStyle::UpperBraced)));
  // The ten string fields go through one table of key and field-pointer pairs, so adding a field
  // is one more entry here; the pointers stay valid because info outlives the loop.
  const std::pair<const char*, const std::string*> texts[] = {
      {"forest", &info.forest},
      {"domain", &info.domain},
      {"host_name", &info.hostName},
      {"netbios_domain", &info.netbiosDomain},
      {"netbios_hostname", &info.netbiosHostName},
      {"unk", &info.unk},
      {"user", &info.user},
      {"ip", &info.ip},
      {"server_site", &info.serverSite},
      {"client_site", &info.clientSite},
  };
  // Names come from the network: bytes that are not UTF-8 must not fail the whole answer.
  for (const auto& [key, text] : texts)
    SetItem(dict.get(), key,
            py::PyRef::Steal(py::Checked(
                PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace"))));
  return dict;
}

PyObject* BestControllerFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    // The keyword names follow the same order as the format codes and as the pointers handed to
    // ParseArgs; if the three disagree, values land in the wrong variables.
    static const char* keywords[] = {"ldap_servers", "domain_name", "name_server", "timeout_ms", nullptr};
    PyObject* servers = nullptr;
    const char *domain = nullptr, *nameServer = nullptr;
    int timeoutMs = kDefaultTimeoutMs;
    py::ParseArgs(args, kwargs, BestControllerSignature::Format(), keywords, &servers, &domain, &nameServer,
                  &timeoutMs);
    // The server list is converted before any discovery, so a bad ldap_servers argument raises
    // without network work.
    const std::vector<std::string> list = py::StringArrayFromPy(servers);
    // release hands the new str to the interpreter as the call's result; an empty answer from the
    // discovery becomes an empty str, not None.
    return py::StrFromUtf8(ldap::CldapGetBestLdapController(list, py::TextArg(domain), py::TextArg(nameServer),
                                                      CheckedTimeout(timeoutMs)))
        .release();
  });
}

PyObject* ControllerFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"domain_name", "name_server", "timeout_ms", nullptr};
    const char *domain = nullptr, *nameServer = nullptr;
    int timeoutMs = kDefaultTimeoutMs;
    py::ParseArgs(args, kwargs, ControllerSignature::Format(), keywords, &domain, &nameServer, &timeoutMs);
    return py::StrFromUtf8(ldap::CldapGetLdapController(py::TextArg(domain), py::TextArg(nameServer),
                                                  CheckedTimeout(timeoutMs)))
        .release();
  });
}

PyObject* DomainInfoFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"domain_name", "ldap_server_address", "ldap_server_port", "timeout_ms", nullptr};
    // portArg starts at "389" because an omitted optional argument leaves its pointer untouched;
    // with the 'z' codes, domainArg and serverArg stay null both when left out and when given
    // None.
    const char *domainArg = nullptr, *serverArg = nullptr, *portArg = "389";
    int timeoutMs = kDefaultTimeoutMs;
    py::ParseArgs(args, kwargs, DomainInfoSignature::Format(), keywords, &domainArg, &serverArg, &portArg,
                  &timeoutMs);
    // Called here only for the check: the time-out used further down is timeoutMs itself.
    CheckedTimeout(timeoutMs);
    std::string domain = py::TextArg(domainArg), server = py::TextArg(serverArg);
    // With no server given, a domain picks its controller through DNS and CLDAP; with no domain
    // either, the host's own controller is asked for, with domain passed empty. Both paths give
    // None below when nothing is found, not an error.
    if (server.empty())
      server = domain.empty() ? ldap::CldapMyLdapController({}, domain, timeoutMs) : ldap::CldapGetLdapController(domain, {}, timeoutMs);
    if (server.empty()) Py_RETURN_NONE;
    const ldap::HostPort target = ldap::SplitHostPort(server, py::TextArg(portArg));
    ldap::CldapDomainInfo info;
    // A controller that does not answer the ping gives None too, the same result as finding no
    // controller.
    if (!ldap::CldapGetDomainInfo(info, timeoutMs, domain, target.host, target.port)) Py_RETURN_NONE;
    return DomainInfoToPy(info).release();
  });
}

}  // namespace

void AddPyLdapCldapFunctions(py::ModuleBuilder& module) {
  module.AddMethod(py::WithKeywords("cldap_get_best_ldap_controller", BestControllerFunction,
                                    BestControllerSignature::Doc()));
  module.AddMethod(py::WithKeywords("cldap_get_ldap_controller", ControllerFunction, ControllerSignature::Doc()));
  module.AddMethod(py::WithKeywords("cldap_get_domain_info", DomainInfoFunction, DomainInfoSignature::Doc()));
}

}  // namespace rz::pyldap
