// The SASL bind methods of PyLdapClient. Like every method of the type they keep the interpreter
// lock for their whole run, network waits included.
#include "host/args.h"
#include "host/errors.h"
#include "host/py_converter.h"
#include "host/signature.h"
#include "ldap/ldap_client.h"
#include "pyldap/pyldap_client_methods.h"

namespace rz::pyldap {
namespace {

// The native client behind a PyLdapClient instance; both bind methods reach it through here.
ldap::LdapClient& ClientOf(PyObject* self) { return py::NativeInstance<ldap::LdapClient>::Of(self); }

// A bind connects first when the client is not connected, with CLDAP discovery only.
bool ConnectedForBind(ldap::LdapClient& client) {
  // Connect runs only when Connected() is false, so an open connection is reused as it is; a
  // failed connect makes each caller return False without attempting the bind.
  return client.Connected() || client.Connect(ldap::ConnectMode(ldap::lccCldap), 500);
}

// Each method's parser codes, the name its argument errors quote, and its doc string.
using BindSaslDigestSignature = py::NamedSignature<
    "|i", "PyLdapClient.bind_sasl_digest(self, algo : int = DIGEST_ALGO_MD5_SESS) -> bool",
    "Authenticate a client to the directory server with Settings.Username/Password\n\n    Args:\n        algo "
    "(int): the digest algorithm: 2 DIGEST-MD5 (default), 4 DIGEST-SHA-256, 6 DIGEST-SHA-512-256\n\n    "
    "Returns:\n        True on success">;
// Parses an optional algorithm ordinal, checks it against kDigestAlgoCount, connects if needed,
// then binds; for example algo=-1 raises ELdap with "Unsupported <ClassName>.BindSaslDigest(-1)
// algorithm" before any network traffic.
PyObject* BindSaslDigest(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"algo", nullptr};
  int algo = static_cast<int>(ldap::DigestAlgo::Md5Sess);
  py::ParseArgs(args, kwargs, BindSaslDigestSignature::Format(), keywords, &algo);
  ldap::LdapClient& client = ClientOf(self);
  // The range check comes before ConnectedForBind, so a rejected value never opens a connection.
  if (algo < 0 || algo >= ldap::kDigestAlgoCount)
    throw ldap::ELdap("Unsupported " + std::string(client.ClassName()) + ".BindSaslDigest(" + std::to_string(algo) +
                ") algorithm");
  if (!ConnectedForBind(client)) return NewBool(false);
  return NewBool(client.BindSaslDigest(static_cast<ldap::DigestAlgo>(algo)));
}

using BindSaslKerberosSignature = py::NamedSignature<
    "|s", "PyLdapClient.bind_sasl_kerberos(self, auth_identify : str = \"\") -> Tuple[bool, str]",
    "Authenticate a client to the directory server using Kerberos\n\n    Args:\n        auth_identify (str): "
    "the authorization identity to ask for, empty for none\n\n    Returns:\n        (success, user): True on "
    "success, and the Kerberos user name as DOMAIN\\user">;
// Always answers a two-item tuple instead of raising on a failed bind: when the connection fails,
// the bind is skipped and the user string stays empty, giving (False, "").
PyObject* BindSaslKerberos(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"auth_identify", nullptr};
  const char* authIdentity = "";
  py::ParseArgs(args, kwargs, BindSaslKerberosSignature::Format(), keywords, &authIdentity);
  ldap::LdapClient& client = ClientOf(self);
  std::string user;
  const bool bound = ConnectedForBind(client) && client.BindSaslKerberos(authIdentity, &user);
  // PyTuple_Pack adds its own reference to each item, so the two PyRefs still drop theirs when
  // they leave scope.
  py::PyRef success = py::BooleanToPy(bound), name = py::StringToPy(user);
  return py::Checked(PyTuple_Pack(2, success.get(), name.get()));
}

}  // namespace

// Each entry pairs a Python method name with its function, adapted through Method<>, and the doc
// string from its signature.
const py::MethodEntry kBindSaslDigestMethod =
    ClientMethod("bind_sasl_digest", &Method<BindSaslDigest>, BindSaslDigestSignature::Doc());
const py::MethodEntry kBindSaslKerberosMethod =
    ClientMethod("bind_sasl_kerberos", &Method<BindSaslKerberos>, BindSaslKerberosSignature::Doc());

}  // namespace rz::pyldap
