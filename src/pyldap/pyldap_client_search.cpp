// PyLdapClient: the server information and the searches.
#include <algorithm>

#include "host/args.h"
#include "host/py_convert.h"
#include "host/py_converter.h"
#include "host/signature.h"
#include "ldap/ldap_client.h"
#include "pyldap/pyldap_client_methods.h"
#include "pyldap/pyldap_result_dict.h"
#include "pyldap/pyldap_results.h"

namespace rz::pyldap {
namespace {

// Narrows to a byte before the enum cast, so values wrap modulo 256: 258 yields the scope of
// ordinal 2 and -1 yields 255.
ldap::LdapSearchScope ScopeFrom(int ordinal) {
  return static_cast<ldap::LdapSearchScope>(static_cast<uint8_t>(ordinal));
}

// Each method's parser codes, the name its argument errors quote, and its doc string.
using RootDNSignature = py::NamedSignature<"", "PyLdapClient.root_dn(self) -> str",
                                           "The Root domain name of this LDAP server\nReturns: str">;
// Takes no arguments; ParseNoArguments rejects any, quoting the signature's name in its error.
PyObject* RootDN(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  py::ParseNoArguments(args, kwargs, RootDNSignature::Format());
  return NewText(client.RootDN());
}

using DefaultDNSignature = py::NamedSignature<"|s", "PyLdapClient.default_dn(self, base_dn : str = \"\") -> str",
                                              "The Default domain name of this LDAP server\n"
                                              "Args: base_dn (str): returned as is when not empty\nReturns: str">;
// base_dn is optional and stays null when omitted; TextArg converts it, and DefaultDN, as the doc
// string says, hands a non-empty value straight back.
PyObject* DefaultDN(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"base_dn", nullptr};
  const char* baseDN = nullptr;
  py::ParseArgs(args, kwargs, DefaultDNSignature::Format(), keywords, &baseDN);
  return NewText(client.DefaultDN(py::TextArg(baseDN)));
}

using ConfigDNSignature =
    py::NamedSignature<"", "PyLdapClient.config_dn(self) -> str",
                       "Use an internal cache for fast retrieval\nReturns: the configuration naming context (str)">;
// Takes no arguments; the naming context comes from the client's ConfigDN, which the doc string
// says is cached.
PyObject* ConfigDN(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  py::ParseNoArguments(args, kwargs, ConfigDNSignature::Format());
  return NewText(client.ConfigDN());
}

using MechanismsSignature =
    py::NamedSignature<"", "PyLdapClient.mechanisms(self) -> List[str]",
                       "the authentication mechanisms supported on this LDAP server\nReturns: List[str]">;
// release() hands the new list's reference to the caller, who owns the returned object.
PyObject* Mechanisms(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  py::ParseNoArguments(args, kwargs, MechanismsSignature::Format());
  return py::StringArrayToPy(client.Mechanisms()).release();
}

using SupportsSignature =
    py::NamedSignature<"s", "PyLdapClient.supports(self, mechanism_name : str) -> bool",
                       "search if the server supports a given authentication mechanism by name\n"
                       "Args: mechanism_name (str): compared without regard to case\nReturns: bool">;
// mechanism_name is required, since format "s" has no optional part; the case-blind comparison is
// done by the client's Supports.
PyObject* Supports(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"mechanism_name", nullptr};
  const char* name = nullptr;
  py::ParseArgs(args, kwargs, SupportsSignature::Format(), keywords, &name);
  return NewBool(client.Supports(py::TextArg(name)));
}

using SearchSignature =
    py::NamedSignature<"spsO",
                       "PyLdapClient.search(self, base_dn : str, types_only: bool, afilter: str, attributes : "
                       "List[str]) -> bool",
                       "Retrieve all entries that match a given set of criteria\n"
                       "Args: base_dn (str), types_only (bool), afilter (str), attributes (List[str])\n"
                       "Returns: True on success; the entries are then in search_result()">;
// All four arguments are required; "p" stores types_only as an int, turned to bool here. The
// entries stay in the client and are read back with search_result, so a later search replaces
// them.
PyObject* Search(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"base_dn", "types_only", "afilter", "attributes", nullptr};
  const char* baseDN = nullptr;
  int typesOnly = 0;
  const char* filter = nullptr;
  PyObject* attributes = nullptr;
  py::ParseArgs(args, kwargs, SearchSignature::Format(), keywords, &baseDN, &typesOnly, &filter, &attributes);
  // The attribute list is converted before the search, so a bad list raises without a request
  // being sent.
  const std::vector<std::string> names = py::RawUtf8ArrayFromPy(attributes);
  return NewBool(client.Search(py::TextArg(baseDN), typesOnly != 0, py::TextArg(filter), names));
}

using SearchFirstSignature =
    py::NamedSignature<"ssO",
                       "PyLdapClient.search_first(self, base_dn : str, afilter: str, attributes : List[str]) -> "
                       "LdapResult",
                       "Retrieve all entries that match a given set of criteria and return the first result\n"
                       "Args: base_dn (str), afilter (str), attributes (List[str])\nReturns: LdapResult">;
// Takes the same arguments as search minus types_only; the first entry found is wrapped as an
// LdapResult.
PyObject* SearchFirst(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"base_dn", "afilter", "attributes", nullptr};
  const char* baseDN = nullptr;
  const char* filter = nullptr;
  PyObject* attributes = nullptr;
  py::ParseArgs(args, kwargs, SearchFirstSignature::Format(), keywords, &baseDN, &filter, &attributes);
  const std::vector<std::string> names = py::RawUtf8ArrayFromPy(attributes);
  // The result shares the entry: a later search empties the client's list, not this entry.
  return NewPyLdapResult(client.SearchFirst(py::TextArg(baseDN), py::TextArg(filter), names)).release();
}

using SearchObjectFromAttributesSignature = py::NamedSignature<
    "ssO|i",
    "PyLdapClient.search_object_from_attributes(self, object_dn : str, afilter : str, attributes "
    ": List[str], scope : int = LDAP_SEARCH_SCOPE_BASE_OBJECT) -> LdapResult",
    "Retrieve the entry matching the given ObjectDN\n"
    "Args: object_dn (str), afilter (str), attributes (List[str]), scope (int, default base object)\n"
    "Returns: LdapResult, ranged attributes completed">;
// scope defaults to 0, which the doc string calls the base object; the object search is handed to
// SearchWithRanges as a callable so that, per the doc string, ranged attributes come back
// completed.
PyObject* SearchObjectFromAttributes(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"object_dn", "afilter", "attributes", "scope", nullptr};
  const char* objectDN = nullptr;
  const char* filter = nullptr;
  PyObject* attributes = nullptr;
  int scope = 0;
  py::ParseArgs(args, kwargs, SearchObjectFromAttributesSignature::Format(), keywords, &objectDN, &filter, &attributes,
                &scope);
  const std::vector<std::string> names = py::RawUtf8ArrayFromPy(attributes);
  // The lambda captures objectDN, filter, names and scope by reference, so it may only run while
  // this call is still on the stack.
  std::shared_ptr<ldap::LdapResult> entry = client.SearchWithRanges([&] {
    return client.SearchObject(py::TextArg(objectDN), py::TextArg(filter), names, ScopeFrom(scope));
  });
  return NewPyLdapResult(std::move(entry)).release();
}

using SearchObjectSignature =
    py::NamedSignature<"sss|i",
                       "PyLdapClient.search_object(self, object_dn : str, afilter : str, attribute : str, scope : "
                       "int = LDAP_SEARCH_SCOPE_BASE_OBJECT) -> LdapAttribute",
                       "Retrieve the entry matching the given ObjectDN and Attribute\n"
                       "Args: object_dn (str), afilter (str), attribute (str), scope (int, default base object)\n"
                       "Returns: LdapAttribute, all its values even when the server sends them in ranges">;
// Works like search_object_from_attributes, but for a single named attribute, and answers an
// LdapAttribute rather than a whole entry.
PyObject* SearchObject(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"object_dn", "afilter", "attribute", "scope", nullptr};
  const char* objectDN = nullptr;
  const char* filter = nullptr;
  const char* attribute = nullptr;
  int scope = 0;
  py::ParseArgs(args, kwargs, SearchObjectSignature::Format(), keywords, &objectDN, &filter, &attribute, &scope);
  std::shared_ptr<ldap::LdapAttribute> found = client.SearchWithRanges([&] {
    return client.SearchObjectAttribute(py::TextArg(objectDN), py::TextArg(filter), py::TextArg(attribute),
                                        ScopeFrom(scope));
  });
  return NewPyLdapAttribute(std::move(found)).release();
}

using SearchResultSignature =
    py::NamedSignature<"", "PyLdapClient.search_result(self) -> List[PyLdapResult]",
                       "\nReturns:\nThe result of the search command: List[PyLdapResult], copies of the entries">;
// Builds a list of exactly Count() slots and fills each one with a copy of the matching entry.
PyObject* SearchResult(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  py::ParseNoArguments(args, kwargs, SearchResultSignature::Format());
  const ldap::LdapResultList& results = client.SearchResult();
  // PyList_New leaves the slots null; if a copy throws midway, the PyRef frees the list, whose
  // deallocation skips null slots.
  py::PyRef list = py::PyRef::Steal(py::Checked(PyList_New(results.Count())));
  // Copies of their own: the list stays as it is when the client searches again.
  for (int i = 0; i < results.Count(); ++i)
    PyList_SET_ITEM(list.get(), i, NewPyLdapResultCopy(results.Shared(i)).release());
  return list.release();
}

using SearchAllSignature =
    py::Signature<"z|sOziO",
                  "TPyLdapClient.search_all(self, base_dn, filter=\"(objectClass=*)\", attributes=None, "
                  "object_attribute_field=\"*\", max_count=0, options=None:List) -> Dict">;
// Every argument but base_dn is optional; base_dn and object_attribute_field accept None (format
// "z"). Results are gathered into a Python dict tree through TreeSink; the answer is that dict on
// success and an empty list on failure.
PyObject* SearchAll(ldap::LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"base_dn", "filter", "attributes", "object_attribute_field", "max_count",
                                   "options", nullptr};
  const char* baseDN = nullptr;
  // The default filter is the LDAP presence test on objectClass, matching every entry that has
  // one.
  const char* filter = "(objectClass=*)";
  PyObject* attributes = Py_None;
  const char* field = "*";
  int maxCount = 0;
  PyObject* optionList = Py_None;
  py::ParseArgs(args, kwargs, SearchAllSignature::Format(), keywords, &baseDN, &filter, &attributes, &field, &maxCount,
                &optionList);
  const std::vector<std::string> names = py::RawUtf8ArrayFromPy(attributes);
  // These options apply when no options list is given: auto range, object name at the root, and
  // all values as arrays.
  ldap::LdapResultOptions options = ldap::OptionBit(ldap::roAutoRange) | ldap::OptionBit(ldap::roObjectNameAtRoot) |
                                    ldap::OptionBit(ldap::roAllValuesAsArray);
  if (optionList != Py_None) {
    // A given list replaces the defaults rather than adding to them: options=[] clears every bit,
    // and any index below 0 or above roRawEncryptionTypes is ignored.
    options = 0;
    for (int64_t index : py::Int64ArrayFromPy(optionList))
      if (index >= 0 && index <= ldap::roRawEncryptionTypes)
        options |= ldap::OptionBit(static_cast<ldap::LdapResultOption>(index));
  }
  // An empty base_dn is resolved through DefaultDN, which returns a non-empty one unchanged.
  const std::string base = client.DefaultDN(py::TextArg(baseDN));
  // Many containers at once: collecting in the middle of building them finds nothing to free.
  py::GcPause noCollection;
  // Collects the entries as a tree of Python dicts while SearchAll runs.
  ldap::TreeSink<PyDictTree> found;
  // maxCount is passed through untouched, so its default 0 reaches SearchAll as is; the collection
  // pause above lasts until this function returns.
  if (!client.SearchAll(found, base, py::TextArg(filter), names, options, py::TextArg(field), maxCount, 1000))
    return py::Checked(PyList_New(0));
  // Hands the built root out of the sink; release passes its reference to the caller.
  return found.tree().Take().release();
}

}  // namespace

// Resolves a PyLdapClient instance to the operations its search methods run on; it sits outside
// the anonymous namespace, so other files can reach it.
ldap::LdapOperations& ClientOperations(PyObject* self) {
  return py::NativeInstance<ldap::LdapClient>::Of(self).Operations();
}

// All of these but search_all go through OnOperations<>, matching their LdapOperations& first
// parameter; search_all is registered through SelfGuardedMethod<> directly.
const py::MethodEntry kRootDNMethod = ClientMethod("root_dn", &Method<OnOperations<RootDN>>, RootDNSignature::Doc());
const py::MethodEntry kDefaultDNMethod =
    ClientMethod("default_dn", &Method<OnOperations<DefaultDN>>, DefaultDNSignature::Doc());
const py::MethodEntry kConfigDNMethod =
    ClientMethod("config_dn", &Method<OnOperations<ConfigDN>>, ConfigDNSignature::Doc());
const py::MethodEntry kMechanismsMethod =
    ClientMethod("mechanisms", &Method<OnOperations<Mechanisms>>, MechanismsSignature::Doc());
const py::MethodEntry kSupportsMethod =
    ClientMethod("supports", &Method<OnOperations<Supports>>, SupportsSignature::Doc());
const py::MethodEntry kSearchMethod = ClientMethod("search", &Method<OnOperations<Search>>, SearchSignature::Doc());
const py::MethodEntry kSearchFirstMethod =
    ClientMethod("search_first", &Method<OnOperations<SearchFirst>>, SearchFirstSignature::Doc());
const py::MethodEntry kSearchObjectFromAttributesMethod =
    ClientMethod("search_object_from_attributes", &Method<OnOperations<SearchObjectFromAttributes>>,
                 SearchObjectFromAttributesSignature::Doc());
const py::MethodEntry kSearchObjectMethod =
    ClientMethod("search_object", &Method<OnOperations<SearchObject>>, SearchObjectSignature::Doc());
const py::MethodEntry kSearchResultMethod =
    ClientMethod("search_result", &Method<OnOperations<SearchResult>>, SearchResultSignature::Doc());
const py::MethodEntry kSearchAllMethod =
    ClientMethod("search_all", &SelfGuardedMethod<SearchAll>, SearchAllSignature::Doc());

}  // namespace rz::pyldap
