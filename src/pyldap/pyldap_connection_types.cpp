// The Python types PyNetTlsContext and PyLdapClientSettings. Each instance holds a shared handle
// on its record: one handed out by a client keeps the client's record alive after the client goes.
#include "pyldap/pyldap_connection_types.h"

#include <cstdio>

#include "common/fork_safety.h"
#include "common/no_destructor.h"
#include "host/args.h"
#include "host/py_convert.h"
#include "host/py_converter.h"
#include "host/signature.h"
#include "host/type_builder.h"
#include "ldap/ldap_error.h"
#include "pyldap/pyldap_wrapper.h"

namespace rz::pyldap {
namespace {

using TlsInstance = py::NativeInstance<ldap::NetTlsContext>;
using SettingsInstance = py::NativeInstance<ldap::LdapClientSettings>;

// Python type objects created by AddPyLdapConnectionTypes; the factory functions and
// LdapSettingsOf read them, so that call must have run first.
NoDestructor<py::PyRef> tlsType, settingsType;

// PyNetTlsContext

// A record made by Python code directly gets one of its own.
ldap::NetTlsContext& TlsOf(PyObject* self) {
  // Every attribute accessor and TlsInit go through here, so the record is created on first touch,
  // whichever of them comes first.
  auto& native = TlsInstance::From(self)->native;
  if (!native) native = std::make_shared<ldap::NetTlsContext>();
  return *native;
}

// One getter/setter pair per field, picked by a pointer to member; the table below instantiates
// them for each field.
template <bool ldap::NetTlsContext::*Field>
PyObject* GetFlag(PyObject* self) {
  return py::BooleanToPy(TlsOf(self).*Field).release();
}
template <bool ldap::NetTlsContext::*Field>
void SetFlag(PyObject* self, PyObject* value) {
  TlsOf(self).*Field = py::BooleanFromPy(value);
}
template <std::string ldap::NetTlsContext::*Field>
PyObject* GetText(PyObject* self) {
  return py::StringToPy(TlsOf(self).*Field).release();
}
template <std::string ldap::NetTlsContext::*Field>
void SetText(PyObject* self, PyObject* value) {
  TlsOf(self).*Field = py::StringFromPy(value);
}
// The file names: a NUL is refused as in every path argument, never cut short.
template <std::string ldap::NetTlsContext::*Field>
void SetPath(PyObject* self, PyObject* value) {
  TlsOf(self).*Field = py::PathFromPy(value);
}
// The getter returns the password in clear through str(); only the repr masks it.
PyObject* GetPassword(PyObject* self) { return py::StringToPy(TlsOf(self).privatePassword.str()).release(); }
// Stored wrapped in SecretText rather than as a plain string, unlike the other text fields.
void SetPassword(PyObject* self, PyObject* value) { TlsOf(self).privatePassword = SecretText(py::StringFromPy(value)); }

// One row per Python property: its name, doc text and accessors, and whether TlsTypeDoc labels it
// (bool) or (str).
struct TlsAttribute {
  const char* name;
  const char* doc;
  getter get;
  setter set;
  bool flag;
};

// Row builders; RZ_PATH reads like RZ_TEXT but writes through SetPath, so paths get the NUL check.
#define RZ_FLAG(name, field, doc) {name, doc, &Getter<GetFlag<&ldap::NetTlsContext::field>>, &Setter<SetFlag<&ldap::NetTlsContext::field>>, true}
#define RZ_TEXT(name, field, doc) {name, doc, &Getter<GetText<&ldap::NetTlsContext::field>>, &Setter<SetText<&ldap::NetTlsContext::field>>, false}
#define RZ_PATH(name, field, doc) {name, doc, &Getter<GetText<&ldap::NetTlsContext::field>>, &Setter<SetPath<&ldap::NetTlsContext::field>>, false}

// The table drives both the property registration and the type's doc text, in this order. Each doc
// starts with one space that TlsTypeDoc skips, and TlsTypeDoc also drops a trailing newline.
const TlsAttribute kTlsAttributes[] = {
    RZ_FLAG("enabled", enabled, " set by TCrtSocket.OpenBind() method once TLS is established (output)\n"),
    RZ_FLAG("ignore_certificate_errors", ignoreCertificateErrors,
            " let HTTPS be less paranoid about TLS certificates (output)\n"),
    RZ_FLAG("with_peer_info", withPeerInfo, " iif PeerInfo field should be retrieved once connected (input)\n"),
    RZ_FLAG("allow_deprecated_tls", allowDeprecatedTls, " if deprecated TLS 1.0 or TLS 1.1 are allowed (input)\n"),
    RZ_FLAG("client_certificate_authentification", clientCertificateAuthentification,
            " enable two-way TLS for the server (input)\n"),
    RZ_FLAG("client_verify_one", clientVerifyOne,
            " if two-way TLS client should be verified only once on the server (input)\n"),
    RZ_PATH("certificate_file", certificateFile, " PEM/PFX file name containing a certificate to be loaded (input)\n"),
    RZ_PATH("private_key_file", privateKeyFile, " PEM file name containing a private key to be loaded (input)\n"),
    {"private_password", " optional password to load the PrivateKey file (input)\n", &Getter<GetPassword>,
     &Setter<SetPassword>, false},
    RZ_PATH("ca_certificates_file", caCertificatesFile,
            " file containing a specific set of CA certificates chain (input)\n"),
    RZ_TEXT("cipher_list", cipherList, " preferred Cipher List (input)\n"),
    RZ_TEXT("host_names_csv", hostNamesCsv, " a CSV list of host names to be validated (input)\n"),
    RZ_TEXT("cipher_name", cipherName, " the cipher description, as used for the current connection (output)\n"),
    RZ_TEXT("peer_issuer", peerIssuer, " the connected peer issuer name (output)\n"),
    RZ_TEXT("peer_subject", peerSubject, " the connected Peer subject name (output)\n"),
    RZ_TEXT("peer_info", peerInfo, " detailed information about the connected Peer (output)\n"),
    RZ_TEXT("last_error", lastError, " low-level details about the last error at TLS level (output)"),
};

#undef RZ_FLAG
#undef RZ_TEXT
#undef RZ_PATH

// The constructor's arguments and the doc string's opening, which the attributes' list follows.
using TlsInitSignature = py::NamedSignature<
    "|ppppppsssssssssss",
    "TPyNetTlsContext.__init__(self, with_peer_info : bool = False, "
    "allow_deprecated_tls : bool = False, client_certificate_authentification : bool = False, "
    "client_verify_one : bool = False, certificate_file : str = \"\", private_key_file : str = \"\", "
    "private_password : str = \"\", ca_certificates_file : str = \"\", cipher_list : str = \"\", "
    "host_names_csv : str = \"\")",
    "TLS Options and Information for a given TCrtSocket/INetTls connection\n    input means the modification will "
    "have effects on Tls Context behaviour\n    output means it is the result of the Tls Context behaviour\n\n"
    "        Attributes:\n">;

// Appends one line per table row after the signature's doc: the first row follows directly, each
// later one after a blank line, all indented by twelve spaces; for example, the first row gives
// "enabled (bool): set by TCrtSocket.OpenBind() method once TLS is established (output)".
std::string TlsTypeDoc() {
  std::string doc = TlsInitSignature::Doc();
  bool first = true;
  for (const TlsAttribute& attribute : kTlsAttributes) {
    // doc + 1 drops the leading space, so every row's doc text must have at least one character.
    std::string text = attribute.doc + 1;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    doc += (first ? "" : "\n\n") + std::string(12, ' ') + attribute.name + (attribute.flag ? " (bool): " : " (str): ") +
           text;
    first = false;
  }
  // Ends with a newline and four spaces, closing the docstring's indentation.
  return doc + "\n    ";
}

// Seventeen keywords are matched, in keyword order, to six "p" flags and eleven "s" texts. Every
// field is assigned afterwards, passed or not, so a second __init__ resets anything not given
// again; omitted flags become False.
void TlsInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"enabled", "ignore_certificate_errors", "with_peer_info", "allow_deprecated_tls",
                                   "client_certificate_authentification", "client_verify_one", "certificate_file",
                                   "private_key_file", "private_password", "ca_certificates_file", "cipher_list",
                                   "host_names_csv", "cipher_name", "peer_issuer", "peer_subject", "peer_info",
                                   "last_error", nullptr};
  // Zero-filled so omitted optional arguments read as false and null.
  int flags[6] = {};
  const char* texts[11] = {};
  py::ParseArgs(args, kwargs, TlsInitSignature::Format(), keywords, &flags[0], &flags[1], &flags[2], &flags[3],
                &flags[4], &flags[5], &texts[0], &texts[1], &texts[2], &texts[3], &texts[4], &texts[5], &texts[6],
                &texts[7], &texts[8], &texts[9], &texts[10]);
  ldap::NetTlsContext& context = TlsOf(self);
  bool* flagFields[] = {&context.enabled,         &context.ignoreCertificateErrors,
                        &context.withPeerInfo,    &context.allowDeprecatedTls,
                        &context.clientCertificateAuthentification, &context.clientVerifyOne};
  for (int i = 0; i < 6; ++i) *flagFields[i] = flags[i] != 0;
  // Index 2 is private_password, the ninth keyword; it is left null here because it is stored
  // through SecretText below.
  std::string* textFields[] = {&context.certificateFile, &context.privateKeyFile, nullptr, &context.caCertificatesFile,
                               &context.cipherList,      &context.hostNamesCsv,   &context.cipherName,
                               &context.peerIssuer,      &context.peerSubject,    &context.peerInfo,
                               &context.lastError};
  for (int i = 0; i < 11; ++i)
    if (textFields[i]) *textFields[i] = py::TextArg(texts[i]);
  context.privatePassword = SecretText(py::TextArg(texts[2]));
}

PyObject* TlsRepr(PyObject* self) {
  const ldap::NetTlsContext& c = TlsOf(self);
  // Flags print as -1 for true and 0 for false.
  const auto flag = [](bool value) { return value ? "-1" : "0"; };
  // The key password is a secret: the text shows only whether there is one.
  const std::string text =
      std::string("{enabled: ") + flag(c.enabled) + ", ignore_certificate_errors: " + flag(c.ignoreCertificateErrors) +
      ", with_peer_info: " + flag(c.withPeerInfo) + ", allow_deprecated_tls: " + flag(c.allowDeprecatedTls) +
      ", client_certificate_authentification: " + flag(c.clientCertificateAuthentification) +
      ", client_verify_one: " + flag(c.clientVerifyOne) + ", certificate_file: " + c.certificateFile +
      ", private_key_file: " + c.privateKeyFile + ", private_password: " + (c.privatePassword.empty() ? "" : "***") +
      ", ca_certificates_file: " + c.caCertificatesFile + ", cipher_list: " + c.cipherList +
      ", host_name_csv: " + c.hostNamesCsv + ", cipher_name: " + c.cipherName + ", peer_issuer: " + c.peerIssuer +
      ", peer_subject: " + c.peerSubject + ", peer_info: " + c.peerInfo + ", last_error: " + c.lastError + "}";
  return py::StringToPy(text).release();
}

// PyLdapClientSettings

// The names served by name, in the order Python lists them.
constexpr const char* kSettingOrder[] = {"target_host",  "target_port", "username", "password",
                                         "kerberos_dn",  "kerberos_spn", "timeout", "tls",
                                         "allow_unsafe_password_bind"};

// A linear scan of the nine names; only these reach the settings record, and every other name
// takes the normal attribute path.
bool IsSettingName(std::string_view name) {
  for (const char* known : kSettingOrder)
    if (name == known) return true;
  return false;
}

// Looks the property up by name in the settings table and converts its variant value to Python;
// callers check the name first with IsSettingName.
py::PyRef ReadSetting(PyObject* self, std::string_view name) {
  const ldap::LdapClientSettings& settings = SettingsInstance::Of(self);
  return py::VariantToPy(ldap::FindLdapSettingProperty(name).get(settings));
}

// Uses the same lookup as ReadSetting, converting the Python value to a variant before the
// property's setter stores it.
void WriteSetting(PyObject* self, std::string_view name, PyObject* value) {
  ldap::LdapClientSettings& settings = SettingsInstance::Of(self);
  ldap::FindLdapSettingProperty(name).set(settings, py::VariantFromPy(value));
}

// As a mapping refuses a key it does not hold: KeyError with the key as its one argument.
[[noreturn]] void RaiseKeyError(PyObject* key) {
  // Wrapping the key in a one-item tuple keeps it as the single exception argument, even when the
  // key is itself a tuple.
  py::PyRef args = py::PyRef::Steal(py::Checked(PyTuple_Pack(1, key)));
  PyErr_SetObject(PyExc_KeyError, args.get());
  throw py::EPythonErrorAlreadySet();
}

// Setting names read the record; any other name, such as keys, falls back to the generic lookup.
PyObject* SettingsGetAttr(PyObject* self, PyObject* name) {
  return MemberGuarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const std::string text = py::Utf8Of(name);
    if (!IsSettingName(text)) return PyObject_GenericGetAttr(self, name);
    return ReadSetting(self, text).release();
  });
}

// A null value means deletion, which is refused for settings but left to the generic path for
// other names.
int SettingsSetAttr(PyObject* self, PyObject* name, PyObject* value) {
  return MemberGuarded(-1, [&] {
    const std::string text = py::Utf8Of(name);
    if (!IsSettingName(text)) return PyObject_GenericSetAttr(self, name, value);
    if (!value) throw ldap::ELdap("cannot delete " + text);
    WriteSetting(self, text, value);
    return 0;
  });
}

// Subscripting reads like attribute access, except that an unknown key answers None rather than
// raising: s["port"] is None, while s["target_port"] reads the setting.
PyObject* SettingsGetItem(PyObject* self, PyObject* key) {
  return MemberGuarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const std::string text = py::StringFromPy(key);
    if (!IsSettingName(text)) Py_RETURN_NONE;
    return ReadSetting(self, text).release();
  });
}

// Writing by subscript: unknown keys raise KeyError, known ones are written as by attribute, and
// deletion is refused.
int SettingsSetItem(PyObject* self, PyObject* key, PyObject* value) {
  return MemberGuarded(-1, [&] {
    const std::string text = py::StringFromPy(key);
    if (!IsSettingName(text)) RaiseKeyError(key);
    if (!value) throw ldap::ELdap("cannot delete " + text);
    WriteSetting(self, text, value);
    return 0;
  });
}

using SettingsInitSignature = py::NamedSignature<
    "|ssssssipp",
    "TPyLdapClientSettings.__init__(self, target_host : str = \"\", target_port : str = "
    "\"389\", username : str = \"\", password : str = \"\", kerberos_dn : str = \"\", kerberos_spn : "
    "str = \"\", timeout : int = 5000, tls : bool = False, allow_unsafe_password_bin : bool = False)",
    " Implementation of TLdapClientSettings (only used for PyLdapClient initialization)\n\n    ">;
// Every field is assigned, using the defaults below for omitted arguments (port "389", timeout
// 5000, tls and unsafe bind off), so re-running __init__ resets the record.
void SettingsInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"target_host", "target_port", "username", "password", "kerberos_dn",
                                   "kerberos_spn", "timeout", "tls", "allow_unsafe_password_bin", nullptr};
  const char* host = "";
  const char* port = "389";
  const char* user = "";
  const char* password = "";
  const char* kerberosDn = "";
  const char* kerberosSpn = "";
  int timeout = 5000, tls = 0, allowUnsafe = 0;
  py::ParseArgs(args, kwargs, SettingsInitSignature::Format(), keywords, &host, &port, &user, &password, &kerberosDn,
                &kerberosSpn, &timeout, &tls, &allowUnsafe);
  auto& native = SettingsInstance::From(self)->native;
  // Creates the record when the instance has none yet, as TlsOf does for TLS contexts.
  if (!native) native = std::make_shared<ldap::LdapClientSettings>();
  native->targetHost = host;
  native->targetPort = port;
  native->userName = user;
  // The password goes through SecretArg rather than plain assignment.
  native->password = py::SecretArg(password);
  native->kerberosDn = kerberosDn;
  native->kerberosSpn = kerberosSpn;
  native->timeout = timeout;
  native->tls = tls != 0;
  native->allowUnsafePasswordBind = allowUnsafe != 0;
}

// The names come from kSettingOrder, not the instance, so every settings object lists the same
// nine.
PyObject* SettingsKeys(PyObject*, PyObject*) {
  return py::Guarded(PyExc_Exception, [] {
    return py::StringArrayToPy(std::vector<std::string>(std::begin(kSettingOrder), std::end(kSettingOrder))).release();
  });
}

// Builds a fresh dict of all nine settings in kSettingOrder order; PyDict_SetItemString adds its
// own reference, so each temporary from ReadSetting drops its own.
PyObject* SettingsDict(PyObject* self, PyObject*) {
  return py::Guarded(PyExc_Exception, [self] {
    py::PyRef dict = py::PyRef::Steal(py::Checked(PyDict_New()));
    for (const char* name : kSettingOrder)
      if (PyDict_SetItemString(dict.get(), name, ReadSetting(self, name).get()) != 0)
        throw py::EPythonErrorAlreadySet();
    return dict.release();
  });
}

// Shows the address of the shared native record, so two Python objects over one record print the
// same address.
PyObject* SettingsRepr(PyObject* self) {
  char text[96];
  std::snprintf(text, sizeof(text), "<%s at %lx>", "PyLdapClientSettings",
                reinterpret_cast<unsigned long>(SettingsInstance::From(self)->native.get()));
  return py::StringToPy(text).release();
}

}  // namespace

// Wraps the given shared record, so changes made through Python reach the record the caller holds.
py::PyRef NewPyNetTlsContext(std::shared_ptr<ldap::NetTlsContext> context) { return NewInstance(tlsType, std::move(context)); }

py::PyRef NewPyLdapClientSettings(std::shared_ptr<ldap::LdapClientSettings> settings) {
  return NewInstance(settingsType, std::move(settings));
}

// Returns null for any object that is not a PyLdapClientSettings or a subclass of it; otherwise a
// pointer into the record the object holds, valid while the object keeps it.
const ldap::LdapClientSettings* LdapSettingsOf(PyObject* object) {
  if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(settingsType->get()))) return nullptr;
  return &SettingsInstance::Of(object);
}

// Builds and registers both types and fills tlsType and settingsType, which the factories above
// need.
void AddPyLdapConnectionTypes(py::ModuleBuilder& module) {
  // The TLS doc string is built once by TlsTypeDoc on the first Get and kept for the process.
  static constinit ForkSafeLazy<const std::string> tlsDoc;
  auto tls = py::TypeBuilder::ForNative<ldap::NetTlsContext>("pyldap.PyNetTlsContext", tlsDoc.Get(TlsTypeDoc));
  tls.Slot(Py_tp_init, Slot(&Initialiser<TlsInit>))
      .Slot(Py_tp_repr, Slot(&GuardedSlot<TlsRepr>))
      .Slot(Py_tp_str, Slot(&GuardedSlot<TlsRepr>));
  // One property per table row, in table order, each carrying its row's doc.
  for (const TlsAttribute& attribute : kTlsAttributes) tls.Property(attribute.name, attribute.get, attribute.set, attribute.doc);
  *tlsType = tls.Build();
  module.AddType("PyNetTlsContext", *tlsType);

  auto settings =
      py::TypeBuilder::ForNative<ldap::LdapClientSettings>("pyldap.PyLdapClientSettings", SettingsInitSignature::Doc());
  // The attribute and subscript slots both route setting names to the record; keys and __dict__
  // are plain methods.
  settings.Slot(Py_tp_init, Slot(&Initialiser<SettingsInit>))
      .Slot(Py_tp_repr, Slot(&GuardedSlot<SettingsRepr>))
      .Slot(Py_tp_str, Slot(&GuardedSlot<SettingsRepr>))
      .Slot(Py_tp_getattro, Slot(&SettingsGetAttr))
      .Slot(Py_tp_setattro, Slot(&SettingsSetAttr))
      .Slot(Py_mp_subscript, Slot(&SettingsGetItem))
      .Slot(Py_mp_ass_subscript, Slot(&SettingsSetItem))
      .Method("keys", &SettingsKeys, METH_VARARGS, "")
      .Method("__dict__", &SettingsDict, METH_VARARGS, "");
  *settingsType = settings.Build();
  module.AddType("PyLdapClientSettings", *settingsType);
}

}  // namespace rz::pyldap
