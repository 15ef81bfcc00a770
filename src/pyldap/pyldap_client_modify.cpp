// PyLdapClient: adding, changing, renaming, deleting and comparing entries, extended operations
// and password changes.
#include "host/args.h"
#include "host/py_converter.h"
#include "host/signature.h"
#include "pyldap/pyldap_client_methods.h"
#include "pyldap/pyldap_results.h"

namespace rz::pyldap {
namespace {

// Raises TypeError; being noreturn, it lets the checks below continue without an else branch.
[[noreturn]] void WrongValue(const char* message) { throw py::EPythonRaise(PyExc_TypeError, message); }

// Each method's parser codes, the name its argument errors quote, and its doc string.
using AddSignature = py::NamedSignature<
    "sO", "PyLdapClient.add(self, obj : str, value : List[LdapAttribute]) -> bool",
    "Create a new entry in the directory\n"
    "Args: obj (str): the new entry's DN; value (List[LdapAttribute]): its attributes\nReturns: bool">;
// obj is the new entry's DN and value must be a list; each item is converted to a native attribute
// and copied value by value into a fresh list sent to the client.
PyObject* Add(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"obj", "value", nullptr};
  const char* dn = nullptr;
  PyObject* value = nullptr;
  py::ParseArgs(args, kwargs, AddSignature::Format(), keywords, &dn, &value);
  // Only a list or list subclass passes; a tuple of attributes raises TypeError.
  if (!PyList_Check(value)) WrongValue("value must be a list of PyLdapAttribute");
  ldap::LdapAttributeList attributes;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
    const std::shared_ptr<ldap::LdapAttribute> attribute = PyLdapAttributeOf(PyList_GET_ITEM(value, i));
    // Any item that is not an attribute object aborts the whole add with TypeError before the
    // client is called.
    if (!attribute) WrongValue("value must be a list of PyLdapAttribute");
    // Attributes with no values are dropped, so an entry given [cn with 2 values, description with
    // 0] is sent with cn alone.
    if (attribute->Count() == 0) continue;
    // Values go out as their readable text, as the caller sees them.
    ldap::LdapAttribute& added = attributes.AddValue(attribute->Name(), attribute->GetReadable(0), ldap::aoAlways);
    for (int v = 1; v < attribute->Count(); ++v) added.Add(attribute->GetReadable(v), ldap::aoAlways);
  }
  return NewBool(client.Add(py::TextArg(dn), &attributes));
}

using ModifySignature =
    py::NamedSignature<"siO", "PyLdapClient.modify(self, obj : str, op : int, value : LdapAttribute) -> bool",
                       "Make one or more changes to the set of attribute values in an entry\n"
                       "Args: obj (str); op (int): 0 add, 1 delete, 2 replace; value (LdapAttribute)\nReturns: bool">;
// The attribute is checked before op, so a wrong value type is reported even when op is also out
// of range.
PyObject* Modify(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"obj", "op", "value", nullptr};
  const char* dn = nullptr;
  int op = 0;
  PyObject* value = nullptr;
  py::ParseArgs(args, kwargs, ModifySignature::Format(), keywords, &dn, &op, &value);
  const std::shared_ptr<ldap::LdapAttribute> attribute = PyLdapAttributeOf(value);
  if (!attribute) WrongValue("value must be a PyLdapAttribute");
  // Only lmoAdd through lmoReplace are accepted; op=3 raises ValueError and the server is not
  // contacted.
  if (op < ldap::lmoAdd || op > ldap::lmoReplace)
    throw py::EPythonRaise(PyExc_ValueError, "op must be 0 (add), 1 (delete) or 2 (replace)");
  return NewBool(client.ModifyOne(py::TextArg(dn), static_cast<ldap::LdapModifyOp>(op), *attribute));
}

using ModifyDNSignature = py::NamedSignature<
    "sssp",
    "PyLdapClient.modify_dn(self, obj : str, new_rdn : str, new_superior : str, delete_old_rdn : "
    "bool) -> bool",
    "change an entry DN\n"
    "Args: obj (str), new_rdn (str), new_superior (str, may be empty), delete_old_rdn (bool)\nReturns: bool">;
// All four arguments are required; new_superior may be an empty text.
PyObject* ModifyDN(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"obj", "new_rdn", "new_superior", "delete_old_rdn", nullptr};
  const char* dn = nullptr;
  const char* newRdn = nullptr;
  const char* newSuperior = nullptr;
  int deleteOldRdn = 0;
  py::ParseArgs(args, kwargs, ModifyDNSignature::Format(), keywords, &dn, &newRdn, &newSuperior, &deleteOldRdn);
  return NewBool(client.ModifyDN(py::TextArg(dn), py::TextArg(newRdn), py::TextArg(newSuperior), deleteOldRdn != 0));
}

using DeleteSignature =
    py::NamedSignature<"s", "PyLdapClient.delete(obj : str) -> bool",
                       "remove an entry from the directory server\nArgs: obj (str): the entry's DN\nReturns: bool">;
PyObject* Delete(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"obj", nullptr};
  const char* dn = nullptr;
  py::ParseArgs(args, kwargs, DeleteSignature::Format(), keywords, &dn);
  // Deletes by DN with a fixed false second argument; the entry's DN is the only input.
  return NewBool(client.Delete(py::TextArg(dn), false));
}

using CompareSignature =
    py::NamedSignature<"sss", "PyLdapClient.compare(self, obj : str, attribute_name, attribute_value : str) -> bool",
                       "Determine whether a given entry has a specified attribute value\n"
                       "Args: obj (str), attribute_name (str), attribute_value (str)\n"
                       "Returns: True only when the server answered compareTrue">;
// All three texts are required and go to the client unchanged apart from conversion.
PyObject* Compare(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"obj", "attribute_name", "attribute_value", nullptr};
  const char* dn = nullptr;
  const char* name = nullptr;
  const char* value = nullptr;
  py::ParseArgs(args, kwargs, CompareSignature::Format(), keywords, &dn, &name, &value);
  return NewBool(client.Compare(py::TextArg(dn), py::TextArg(name), py::TextArg(value)));
}

using ExtendedSignature =
    py::NamedSignature<"ss", "PyLdapClient.extended(self, oid : str, value : str) -> bool",
                       "call any LDAP v3 extended operations\n"
                       "Args: oid (str): the request name; value (str): the request value, none sent when empty\n"
                       "Returns: bool">;
// Both the request name and its value are required texts, though an empty value may be given.
PyObject* Extended(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"oid", "value", nullptr};
  const char* oid = nullptr;
  const char* value = nullptr;
  py::ParseArgs(args, kwargs, ExtendedSignature::Format(), keywords, &oid, &value);
  return NewBool(client.Extended(py::TextArg(oid), py::TextArg(value)));
}

// Reads the three texts the password methods take.
void PasswordArguments(PyObject* args, PyObject* kwargs, const char* format, const char*& dn, const char*& oldPassword,
                       const char*& newPassword) {
  // Both password methods share these keywords and the parser codes "sss", so all three texts are
  // required.
  static const char* keywords[] = {"account_dn", "old_password", "new_password", nullptr};
  py::ParseArgs(args, kwargs, format, keywords, &dn, &oldPassword, &newPassword);
}

using ModifyPasswordSignature =
    py::Signature<"sss",
                  "TPyLdapClient.modify_password(self, account_dn: str, old_password:str, new_password:str ) "
                  "-> bool">;
// Registered through SelfGuardedMethod, so its errors reach Python without the members' prefix.
PyObject* ModifyPassword(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  const char *dn = nullptr, *oldPassword = nullptr, *newPassword = nullptr;
  PasswordArguments(args, kwargs, ModifyPasswordSignature::Format(), dn, oldPassword, newPassword);
  // The three texts go to the client as raw C strings rather than through TextArg.
  return NewBool(client.ModifyUnicodePassword(dn, oldPassword, newPassword));
}

using ExtModifyUserPasswordSignature =
    py::Signature<"sss",
                  "TPyLdapClient.ext_modify_user_password(self, account_dn: str, old_password:str, "
                  "new_password:str ) -> bool">;
// Runs self-guarded like modify_password; the client returns the resulting password as secret
// text.
PyObject* ExtModifyUserPassword(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  const char *dn = nullptr, *oldPassword = nullptr, *newPassword = nullptr;
  PasswordArguments(args, kwargs, ExtModifyUserPasswordSignature::Format(), dn, oldPassword, newPassword);
  const SecretText result = client.ExtModifyUserPassword(dn, oldPassword, newPassword);
  // Success is a password back: the one given, or the one the server made when none was given.
  const std::string_view wanted(newPassword);
  // For example new_password "abc" with result "abc" gives True; new_password "" with any
  // non-empty result gives True; new_password "abc" with result "" gives False.
  return NewBool(wanted.empty() ? !result.empty() : result.str() == wanted);
}

}  // namespace

const py::MethodEntry kAddMethod = ClientMethod("add", &Method<OnOperations<Add>>, AddSignature::Doc());
const py::MethodEntry kModifyMethod = ClientMethod("modify", &Method<OnOperations<Modify>>, ModifySignature::Doc());
const py::MethodEntry kModifyDNMethod =
    ClientMethod("modify_dn", &Method<OnOperations<ModifyDN>>, ModifyDNSignature::Doc());
const py::MethodEntry kDeleteMethod = ClientMethod("delete", &Method<OnOperations<Delete>>, DeleteSignature::Doc());
const py::MethodEntry kCompareMethod = ClientMethod("compare", &Method<OnOperations<Compare>>, CompareSignature::Doc());
const py::MethodEntry kExtendedMethod =
    ClientMethod("extended", &Method<OnOperations<Extended>>, ExtendedSignature::Doc());
// Both password entries use SelfGuardedMethod instead of the Method wrapper used for the other
// entries.
const py::MethodEntry kModifyPasswordMethod =
    ClientMethod("modify_password", &SelfGuardedMethod<ModifyPassword>, ModifyPasswordSignature::Doc());
const py::MethodEntry kExtModifyUserPasswordMethod = ClientMethod(
    "ext_modify_user_password", &SelfGuardedMethod<ExtModifyUserPassword>, ExtModifyUserPasswordSignature::Doc());

}  // namespace rz::pyldap
