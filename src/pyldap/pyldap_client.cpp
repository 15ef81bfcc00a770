// The Python type PyLdapClient: construction, the search-option attributes, the connection and
// bind methods. Every method keeps the interpreter lock for its whole run, network waits included:
// that is what serialises one client between Python threads.
#include "pyldap/pyldap_client.h"

#include "common/no_destructor.h"
#include "common/text/ascii.h"
#include "host/args.h"
#include "host/py_converter.h"
#include "host/signature.h"
#include "host/type_builder.h"
#include "ldap/ad/membership_checker.h"
#include "ldap/discovery/cldap_discovery.h"
#include "ldap/ldap_client.h"
#include "pyldap/pyldap_client_methods.h"
#include "pyldap/pyldap_connection_types.h"
#include "pyldap/pyldap_wrapper.h"

namespace rz::pyldap {
namespace {

using ClientInstance = py::NativeInstance<ldap::LdapClient>;

// Holds the type object that AddPyLdapClientType builds; it is assigned there only after every
// slot, property and method has been added.
NoDestructor<py::PyRef> clientType;

// The constructor's arguments; the type's doc string describes the client.
using InitSignature = py::NamedSignature<
    "|Ozzzzzip",
    "PyLdapClient.__init__(self, settings : PyLdapClientSettings = None, domain_name: str=', "
    "ldap_server_name: str=', username: str=', password: str=', ca_certificates_file: str=', "
    "timeout_ms=500, ignore_certificate_errors:bool=False",
    "implementation of LDAP client version 2 and 3 - will default setup a TLS connection on the OS-designed LDAP "
    "server - Authentication will use Username/Password properties - is not thread-safe, but you can call "
    "Lock/UnLock to share the connection\n\n        Attributes:\n"
    "            tls_context (PyNetTlsContext): optional advanced options for FullTls = true\n\n"
    "            search_scope (int): the search scope used in search command\n\n"
    "            search_aliases (int): how to handle aliases in search command\n\n"
    "            search_size_limit (int): result size limit in search command (bytes) - 0 means without size limit\n\n"
    "            search_time_limit (int): search time limit in search command (seconds) - 0 means without time "
    "limit\n\n"
    "            search_page_size (int): number of results to return per search request - 0 means no paging\n\n"
    "            search_cookie (str): cookie returned by paged search results - use an empty string for the first "
    "search request\n\n"
    "            version (int): the version of LDAP protocol used - default value is 3\n    ">;

ldap::LdapClient& ClientOf(PyObject* self) { return ClientInstance::Of(self); }

// Construction

// A controller of the domain found over CLDAP; when it answers a ping, its own host name and
// domain become the server name and the domain. A silent controller leaves the name empty.
void DiscoverController(std::string& domainName, std::string& serverName, int timeoutMs) {
  // An empty answer raises at once; only a later ping that fails falls back quietly, leaving both
  // names untouched.
  const std::string controller = ldap::CldapGetLdapController(domainName, {}, timeoutMs);
  if (controller.empty()) throw py::EPythonRaise(PyExc_Exception, "Unable to find a LDAP server for domain");
  // The answer is host:port or a bare host: "dc1:3268" gives host dc1 and port 3268, while "dc1"
  // gives port 389.
  const size_t colon = controller.find(':');
  const std::string host = controller.substr(0, colon);
  const std::string port = colon == std::string::npos ? "389" : controller.substr(colon + 1);
  ldap::CldapDomainInfo info;
  // When the ping fails both outputs keep their values, so serverName stays empty and ClientInit
  // raises "LDAP server name not defined" right after.
  if (!ldap::CldapGetDomainInfo(info, timeoutMs, domainName, host, port)) return;
  serverName = info.hostName;
  // domainName becomes the domain the controller reports, and that value then goes into the
  // Kerberos SPN.
  domainName = info.domain;
}

void ClientInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"settings", "domain_name", "ldap_server_name", "username", "password",
                                   "ca_certificates_file", "timeout_ms", "ignore_certificate_errors", nullptr};
  // These stay null for arguments left out; the 'z' codes also give null for None, so None and
  // omission act the same for the five texts.
  PyObject* settingsArg = nullptr;
  const char *domain = nullptr, *server = nullptr, *user = nullptr, *password = nullptr, *caFile = nullptr;
  // timeoutMs serves only the discovery in this constructor; ignoreErrors gets 0 or 1 from the 'p'
  // code.
  int timeoutMs = 500, ignoreErrors = 0;
  py::ParseArgs(args, kwargs, InitSignature::Format(), keywords, &settingsArg, &domain, &server, &user, &password,
                &caFile, &timeoutMs, &ignoreErrors);
  // The client is a membership checker, so that get_authorized_user_groups has its cache.
  std::shared_ptr<ldap::LdapCheckMember> client;
  // settings=None is handled like a missing argument and gives a default checker.
  if (settingsArg && settingsArg != Py_None) {
    const ldap::LdapClientSettings* settings = LdapSettingsOf(settingsArg);
    // LdapSettingsOf gives null for any object that is not a settings object, and that case is
    // raised as SystemError.
    if (!settings) throw py::EPythonRaise(PyExc_SystemError, "Argument for PyLdapClient must be LdapClientSettings");
    client = std::make_shared<ldap::LdapCheckMember>(*settings);
  } else {
    client = std::make_shared<ldap::LdapCheckMember>();
  }
  // The native client is attached before any further step, so a raise later in this constructor
  // still leaves the instance holding a client, only without its target set.
  ClientInstance::From(self)->native = client;
  client->SearchOptions().sdFlags = 1 | 2 | 4;  // owner, group, DACL
  client->cacheTimeout = 90;                    // seconds: Python callers ask again sooner than the default
  client->TlsContext().ignoreCertificateErrors = ignoreErrors != 0;
  // The CA file is written only when given, so an absent argument keeps the context's current
  // file.
  if (caFile) client->TlsContext().caCertificatesFile = caFile;
  std::string domainName = py::TextArg(domain);
  std::string serverName = py::TextArg(server);
  // With neither a domain nor a server, the target stays as construction left it, for connect to
  // find.
  if (!domainName.empty() || !serverName.empty()) {
    if (serverName.empty()) DiscoverController(domainName, serverName, timeoutMs);
    if (serverName.empty()) throw py::EPythonRaise(PyExc_Exception, "LDAP server name not defined");
    ldap::LdapClientSettings& settings = client->Settings();
    // SetTargetUri fills targetHost from the name; a name it cannot use leaves targetHost empty,
    // which the next line turns into an error.
    settings.SetTargetUri(serverName);
    if (settings.targetHost.empty()) throw py::EPythonRaise(PyExc_Exception, "Bad LDAP server name " + serverName);
    if (!domainName.empty()) settings.kerberosSpn = "LDAP/" + settings.targetHost + "@" + UpperAscii(domainName);
  }
  // User and password overwrite the settings only when given, so those brought by a settings
  // object stay otherwise.
  if (user) client->Settings().userName = user;
  if (password) client->Settings().password = py::SecretArg(password);
}

// Fixed text shared by repr and str; it reads nothing from the client.
PyObject* ClientRepr(PyObject*) { return py::StringToPy("<PyLdapClient: LDAP v3 client>").release(); }

// Attributes

PyObject* GetTlsContext(PyObject* self) {
  const std::shared_ptr<ldap::LdapClient>& client = ClientInstance::From(self)->native;
  ClientOf(self);
  // The aliasing shared_ptr points at the client's TLS context but shares ownership of the whole
  // client, so the Python context object keeps the client alive for as long as it exists.
  return NewPyNetTlsContext(std::shared_ptr<ldap::NetTlsContext>(client, &client->TlsContext())).release();
}

// The two template parameters pick one numeric field of the search options, so one getter and one
// setter serve all five number properties.
template <class T, T ldap::LdapSearchOptions::*Field>
PyObject* GetSearchNumber(PyObject* self) {
  // The cast to int32_t widens the uint8_t fields, so scope and aliases read back between 0 and
  // 255.
  return py::IntegerToPy(static_cast<int32_t>(ClientOf(self).SearchOptions().*Field)).release();
}
// The cast to T wraps for the uint8_t fields: setting 258 stores 2, and -1 stores 255.
template <class T, T ldap::LdapSearchOptions::*Field>
void SetSearchNumber(PyObject* self, PyObject* value) {
  // Scope and aliases keep the number's low byte.
  ClientOf(self).SearchOptions().*Field = static_cast<T>(py::IntegerFromPy(value));
}

PyObject* GetCookie(PyObject* self) { return py::StringToPy(ClientOf(self).SearchOptions().cookie).release(); }
// The cookie is stored as given; the empty string is what the property's doc asks for on a first
// paged request.
void SetCookie(PyObject* self, PyObject* value) { ClientOf(self).SearchOptions().cookie = py::StringFromPy(value); }

PyObject* GetVersion(PyObject* self) { return py::IntegerToPy(ClientOf(self).Version()).release(); }
void SetVersion(PyObject* self, PyObject* value) { ClientOf(self).SetVersion(py::IntegerFromPy(value)); }

// Connection and state

// Each method's parser codes, the name its argument errors quote, and its doc string.
using DelSignature = py::NamedSignature<"", "PyLdapClient.__del__(self)", "Finalize this LDAP client instance">;
// Does nothing beyond rejecting arguments and calling ClientOf, then returns None.
PyObject* Del(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::ParseNoArguments(args, kwargs, DelSignature::Format());
  ClientOf(self);
  Py_RETURN_NONE;
}

ldap::LdapConnectModes ModesFromPy(PyObject* list) {
  // None gives this empty set, and Connect uses it as given, with no fallback to the defaults.
  ldap::LdapConnectModes modes = 0;
  if (list == Py_None) return modes;
  for (const int64_t element : py::Int64ArrayFromPy(list)) {
    // Elements are checked one by one, so the first bad one raises ValueError; for example [0, 2]
    // gives the modes of enumeration values 1 and 3, since each element is shifted by one.
    if (element < 0 || element > 2)
      throw py::EPythonRaise(PyExc_ValueError, "discover_mode elements must be 0 (CLDAP), 1 (closest) or 2 (TLS first)");
    modes |= ldap::ConnectMode(static_cast<ldap::LdapClientConnect>(element + 1));
  }
  return modes;
}

using ConnectSignature = py::NamedSignature<
    "|Oi",
    "PyLdapClient.connect(discover_mode : List[int] = [LDAPCLIENTCLIENTCONNECT_CLDAP, "
    "LDAPCLIENTCLIENTCONNECT_TLSFIRST], delay_ms : int = 500) -> bool",
    "Try to connect to LDAP server\n\n    Args:\n        discover_mode (List[int]): 0 CLDAP, 1 closest, 2 TLS "
    "first\n        delay_ms (int): time-out of the discovery pings\n\n    Returns:\n        True on success">;
PyObject* Connect(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"discover_mode", "delay_ms", nullptr};
  PyObject* discoverMode = nullptr;
  int delayMs = 500;
  py::ParseArgs(args, kwargs, ConnectSignature::Format(), keywords, &discoverMode, &delayMs);
  ldap::LdapClient& client = ClientOf(self);
  // discoverMode is null only when the argument is left out, which selects kDefaultConnectModes;
  // an explicit None reaches ModesFromPy and gives no modes at all.
  const ldap::LdapConnectModes modes = discoverMode ? ModesFromPy(discoverMode) : ldap::kDefaultConnectModes;
  return NewBool(client.Connect(modes, delayMs));
}

using BindSignature = py::NamedSignature<
    "", "PyLdapClient.bind(self) -> bool",
    "Authenticate a client to the directory server with Settings.Username/Password\n\n    Returns:\n        "
    "True on success">;
PyObject* Bind(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::ParseNoArguments(args, kwargs, BindSignature::Format());
  ldap::LdapClient& client = ClientOf(self);
  // An unconnected client first connects with CLDAP discovery alone and a fixed 500 ms, not with
  // the modes or delay of any earlier connect; when that connect fails, False comes back without a
  // bind attempt.
  if (!client.Connected() && !client.Connect(ldap::ConnectMode(ldap::lccCldap), 500)) return NewBool(false);
  return NewBool(client.Bind());
}

using CloseSignature = py::NamedSignature<"", "PyLdapClient.close(self) -> bool",
                                          "close the connection to the LDAP server, sending an Unbind message">;
PyObject* Close(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::ParseNoArguments(args, kwargs, CloseSignature::Format());
  return NewBool(ClientOf(self).Close());
}

using ConnectedSignature = py::NamedSignature<"", "PyLdapClient.connected(self) -> bool",
                                              "test whether the client is connected to the server">;
PyObject* Connected(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::ParseNoArguments(args, kwargs, ConnectedSignature::Format());
  return NewBool(ClientOf(self).Connected());
}

using NewTlsContextSignature = py::NamedSignature<
    "|pssss",
    "PyLdapClient.new_tls_context(server : bool = False, certificate_file : str = \"\", "
    "private_key_file : str = \"\", private_key_password : str = \"\", ca_certificates_file : str = \"\")",
    "TLS Options and Information for a given TCrtSocket/INetTls connection\n\n    Clears the TLS options; "
    "server=True switches certificate checks off">;
PyObject* NewTlsContext(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"server", "certificate_file", "private_key_file", "private_key_password",
                                   "ca_certificates_file", nullptr};
  int server = 0;
  const char *certificate = "", *key = "", *keyPassword = "", *caFile = "";
  py::ParseArgs(args, kwargs, NewTlsContextSignature::Format(), keywords, &server, &certificate, &key, &keyPassword,
                &caFile);
  ldap::NetTlsContext& context = ClientOf(self).TlsContext();
  // Clear runs first, so every option not written below goes back to its cleared value, including
  // a CA file set by the constructor.
  context.Clear();
  context.ignoreCertificateErrors = server != 0;  // server=True switches certificate checks off
  // Left-out strings arrive as "" from the pointer defaults, so each of these fields is written on
  // every call.
  context.certificateFile = certificate;
  context.privateKeyFile = key;
  context.privatePassword = py::SecretArg(keyPassword);
  context.caCertificatesFile = caFile;
  Py_RETURN_NONE;
}

using TransmissionSignature = py::NamedSignature<
    "", "PyLdapClient.transmission(self) -> int",
    "test whether the client is connected with TLS or Kerberos Signing-Sealing\n\n    Returns:\n        0 not "
    "connected, 1 plain, 2 encrypted">;
PyObject* Transmission(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::ParseNoArguments(args, kwargs, TransmissionSignature::Format());
  return py::IntegerToPy(ClientOf(self).Transmission()).release();
}

using BoundSignature = py::NamedSignature<"", "PyLdapClient.bound(self) -> bool",
                                          "\nReturns:\n    True after a successful call to Bind or BindSaslKerberos">;
PyObject* Bound(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::ParseNoArguments(args, kwargs, BoundSignature::Format());
  return NewBool(ClientOf(self).Bound());
}

using SeqSignature = py::NamedSignature<"", "PyLdapClient.seq(self) -> int", "- incremented with any LDAP command">;
PyObject* Seq(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::ParseNoArguments(args, kwargs, SeqSignature::Format());
  return py::IntegerToPy(ClientOf(self).Seq()).release();
}

using ReferalsSignature = py::NamedSignature<"", "PyLdapClient.referals(self) -> List[str]",
                                             "each LDAP operation on server can return some referals URLs">;
PyObject* Referals(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::ParseNoArguments(args, kwargs, ReferalsSignature::Format());
  return py::StringArrayToPy(ClientOf(self).Referals()).release();
}

using SettingsSignature = py::NamedSignature<"", "PyLdapClient.settings(self) -> LdapClientSettings",
                                             "the authentication and connection settings of a this instance">;
PyObject* Settings(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::ParseNoArguments(args, kwargs, SettingsSignature::Format());
  const std::shared_ptr<ldap::LdapClient>& client = ClientInstance::From(self)->native;
  ClientOf(self);
  // As with tls_context, the aliasing shared_ptr makes the returned settings object share
  // ownership of the whole client.
  return NewPyLdapClientSettings(std::shared_ptr<ldap::LdapClientSettings>(client, &client->Settings())).release();
}

using ResultCodeSignature = py::NamedSignature<"", "PyLdapClient.result_code(self) -> int",
                                               "contains the result code of the last LDAP operation">;
PyObject* ResultCode(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::ParseNoArguments(args, kwargs, ResultCodeSignature::Format());
  return py::IntegerToPy(ClientOf(self).ResultCode()).release();
}

using ResultStringSignature = py::NamedSignature<"", "PyLdapClient.result_string(self) -> str",
                                                 "human readable description of the last LDAP operation">;
PyObject* ResultString(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::ParseNoArguments(args, kwargs, ResultStringSignature::Format());
  return py::StringToPy(ClientOf(self).ResultString()).release();
}

// Each entry binds a Python name, the Method wrapper around one function of this file, and that
// function's doc text.
const py::MethodEntry kDelMethod = ClientMethod("__del__", &Method<Del>, DelSignature::Doc());
const py::MethodEntry kConnectMethod = ClientMethod("connect", &Method<Connect>, ConnectSignature::Doc());
const py::MethodEntry kBindMethod = ClientMethod("bind", &Method<Bind>, BindSignature::Doc());
const py::MethodEntry kCloseMethod = ClientMethod("close", &Method<Close>, CloseSignature::Doc());
const py::MethodEntry kConnectedMethod = ClientMethod("connected", &Method<Connected>, ConnectedSignature::Doc());
const py::MethodEntry kNewTlsContextMethod =
    ClientMethod("new_tls_context", &Method<NewTlsContext>, NewTlsContextSignature::Doc());
const py::MethodEntry kTransmissionMethod =
    ClientMethod("transmission", &Method<Transmission>, TransmissionSignature::Doc());
const py::MethodEntry kBoundMethod = ClientMethod("bound", &Method<Bound>, BoundSignature::Doc());
const py::MethodEntry kSeqMethod = ClientMethod("seq", &Method<Seq>, SeqSignature::Doc());
const py::MethodEntry kReferalsMethod = ClientMethod("referals", &Method<Referals>, ReferalsSignature::Doc());
const py::MethodEntry kSettingsMethod = ClientMethod("settings", &Method<Settings>, SettingsSignature::Doc());
const py::MethodEntry kResultCodeMethod = ClientMethod("result_code", &Method<ResultCode>, ResultCodeSignature::Doc());
const py::MethodEntry kResultStringMethod =
    ClientMethod("result_string", &Method<ResultString>, ResultStringSignature::Doc());

// The type's methods in table order, the order help() lists them in.
constexpr const py::MethodEntry* kClientMethods[] = {
    &kDelMethod,
    &kConnectMethod,
    &kRootDNMethod,
    &kDefaultDNMethod,
    &kConfigDNMethod,
    &kNetbiosDNMethod,
    &kMechanismsMethod,
    &kSupportsMethod,
    &kWellKnownObjectMethod,
    &kBindMethod,
    &kBindSaslDigestMethod,
    &kBindSaslKerberosMethod,
    &kCloseMethod,
    &kSearchMethod,
    &kSearchFirstMethod,
    &kSearchObjectFromAttributesMethod,
    &kSearchObjectMethod,
    &kAddMethod,
    &kAddComputerMethod,
    &kModifyMethod,
    &kModifyDNMethod,
    &kDeleteMethod,
    &kCompareMethod,
    &kExtendedMethod,
    &kGetGroupsMethod,
    &kGetUsersMethod,
    &kGetGroupInfoMethod,
    &kGetGroupDNMethod,
    &kGetGroupPrimaryIDMethod,
    &kGetUserInfoMethod,
    &kGetUserDNMethod,
    &kGetIsMemberOfGroupMethod,
    &kGetIsMemberOfGroupsMethod,
    &kConnectedMethod,
    &kNewTlsContextMethod,
    &kTransmissionMethod,
    &kBoundMethod,
    &kSeqMethod,
    &kSearchResultMethod,
    &kReferalsMethod,
    &kSettingsMethod,
    &kResultCodeMethod,
    &kResultStringMethod,
    &kGetAuthorizedUserGroupsMethod,
    &kSearchAllMethod,
    &kModifyPasswordMethod,
    &kExtModifyUserPasswordMethod,
};

}  // namespace

// Exposes the same table the type is built from, as a read-only view, so any other user sees the
// methods in the same order.
std::span<const py::MethodEntry* const> PyLdapClientMethods() { return kClientMethods; }

void AddPyLdapClientType(py::ModuleBuilder& module) {
  // ForNative ties the type to instances that hold an ldap::LdapClient, which ClientInit fills
  // with a membership checker.
  auto type = py::TypeBuilder::ForNative<ldap::LdapClient>("pyldap.PyLdapClient", InitSignature::Doc());
  // tls_context is given a getter only, so Python sees it as read-only; every other property has
  // both a getter and a setter.
  type.Slot(Py_tp_init, Slot(&Initialiser<ClientInit>))
      .Slot(Py_tp_repr, Slot(&GuardedSlot<ClientRepr>))
      .Slot(Py_tp_str, Slot(&GuardedSlot<ClientRepr>))
      .Property("tls_context", &Getter<GetTlsContext>, nullptr, " optional advanced options for FullTls = true")
      .Property("search_scope", &Getter<GetSearchNumber<uint8_t, &ldap::LdapSearchOptions::scope>>,
                &Setter<SetSearchNumber<uint8_t, &ldap::LdapSearchOptions::scope>>, " the search scope used in search command")
      .Property("search_aliases", &Getter<GetSearchNumber<uint8_t, &ldap::LdapSearchOptions::aliases>>,
                &Setter<SetSearchNumber<uint8_t, &ldap::LdapSearchOptions::aliases>>,
                " how to handle aliases in search command")
      .Property("search_size_limit", &Getter<GetSearchNumber<int32_t, &ldap::LdapSearchOptions::sizeLimit>>,
                &Setter<SetSearchNumber<int32_t, &ldap::LdapSearchOptions::sizeLimit>>,
                " result size limit in search command (bytes) - 0 means without size limit")
      .Property("search_time_limit", &Getter<GetSearchNumber<int32_t, &ldap::LdapSearchOptions::timeLimit>>,
                &Setter<SetSearchNumber<int32_t, &ldap::LdapSearchOptions::timeLimit>>,
                " search time limit in search command (seconds) - 0 means without time limit")
      .Property("search_page_size", &Getter<GetSearchNumber<int32_t, &ldap::LdapSearchOptions::pageSize>>,
                &Setter<SetSearchNumber<int32_t, &ldap::LdapSearchOptions::pageSize>>,
                " number of results to return per search request - 0 means no paging\n"
                "        a page size of 1 does not reduce the data sent for a single expected result")
      .Property("search_cookie", &Getter<GetCookie>, &Setter<SetCookie>,
                " cookie returned by paged search results - use an empty string for the first search request")
      .Property("version", &Getter<GetVersion>, &Setter<SetVersion>,
                " the version of LDAP protocol used - default value is 3\n\n");
  // Methods are added after the properties, in kClientMethods order.
  for (const py::MethodEntry* method : kClientMethods) type.Method(*method);
  *clientType = type.Build();
  // The module receives the same type object that clientType keeps.
  module.AddType("PyLdapClient", *clientType);
}

}  // namespace rz::pyldap
