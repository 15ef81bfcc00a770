// PyLdapClient: the server information and the searches.
#include <algorithm>

#include "host/args.h"
#include "host/py_convert.h"
#include "host/py_converter.h"
#include "ldap/ldap_client.h"
#include "pyldap/pyldap_client_methods.h"
#include "pyldap/pyldap_result_dict.h"
#include "pyldap/pyldap_results.h"

namespace rz::ldap {
namespace {

constexpr const char* kNoKeywords[] = {nullptr};

PyObject* NoArguments(PyObject* args, PyObject* kwargs, const char* format) {
  py::ParseArgs(args, kwargs, format, kNoKeywords);
  return nullptr;
}

PyObject* Bool(bool value) { return py::BooleanToPy(value).release(); }
PyObject* Text(const std::string& value) { return py::StringToPy(value).release(); }

LdapSearchScope ScopeFrom(int ordinal) { return static_cast<LdapSearchScope>(static_cast<uint8_t>(ordinal)); }

PyObject* RootDN(LdapOperations& client, PyObject* args, PyObject* kwargs) {
  NoArguments(args, kwargs, ":PyLdapClient.root_dn(self) -> str");
  return Text(client.RootDN());
}

PyObject* DefaultDN(LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"base_dn", nullptr};
  const char* baseDN = nullptr;
  py::ParseArgs(args, kwargs, "|s:PyLdapClient.default_dn(self, base_dn : str = \"\") -> str", keywords, &baseDN);
  return Text(client.DefaultDN(py::TextArg(baseDN)));
}

PyObject* ConfigDN(LdapOperations& client, PyObject* args, PyObject* kwargs) {
  NoArguments(args, kwargs, ":PyLdapClient.config_dn(self) -> str");
  return Text(client.ConfigDN());
}

PyObject* Mechanisms(LdapOperations& client, PyObject* args, PyObject* kwargs) {
  NoArguments(args, kwargs, ":PyLdapClient.mechanisms(self) -> List[str]");
  return py::StringArrayToPy(client.Mechanisms()).release();
}

PyObject* Supports(LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"mechanism_name", nullptr};
  const char* name = nullptr;
  py::ParseArgs(args, kwargs, "s:PyLdapClient.supports(self, mechanism_name : str) -> bool", keywords, &name);
  return Bool(client.Supports(py::TextArg(name)));
}

PyObject* Search(LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"base_dn", "types_only", "afilter", "attributes", nullptr};
  const char* baseDN = nullptr;
  int typesOnly = 0;
  const char* filter = nullptr;
  PyObject* attributes = nullptr;
  py::ParseArgs(args, kwargs,
                "spsO:PyLdapClient.search(self, base_dn : str, types_only: bool, afilter: str, attributes : "
                "List[str]) -> bool",
                keywords, &baseDN, &typesOnly, &filter, &attributes);
  const std::vector<std::string> names = py::RawUtf8ArrayFromPy(attributes);
  return Bool(client.Search(py::TextArg(baseDN), typesOnly != 0, py::TextArg(filter), names));
}

PyObject* SearchFirst(LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"base_dn", "afilter", "attributes", nullptr};
  const char* baseDN = nullptr;
  const char* filter = nullptr;
  PyObject* attributes = nullptr;
  py::ParseArgs(args, kwargs,
                "ssO:PyLdapClient.search_first(self, base_dn : str, afilter: str, attributes : List[str]) -> "
                "LdapResult",
                keywords, &baseDN, &filter, &attributes);
  const std::vector<std::string> names = py::RawUtf8ArrayFromPy(attributes);
  // The result shares the entry: a later search empties the client's list, not this entry.
  return NewPyLdapResult(client.SearchFirst(py::TextArg(baseDN), py::TextArg(filter), names)).release();
}

// Runs `search` between SearchRangeBegin and SearchRangeEnd, the end also when the search raises;
// nothing when the operation failed.
template <typename Search>
auto WithRanges(LdapOperations& client, Search&& search) {
  LdapOperations::OperationScope operation(client);  // the search and its range rounds share one bound
  client.SearchRangeBegin();
  decltype(search()) found;
  try {
    found = search();
  } catch (...) {
    client.SearchRangeEnd();
    throw;
  }
  client.SearchRangeEnd();
  // Values cut short by a bound would pass for all of them.
  if (client.OperationFailed()) found = nullptr;
  return found;
}

PyObject* SearchObjectFromAttributes(LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"object_dn", "afilter", "attributes", "scope", nullptr};
  const char* objectDN = nullptr;
  const char* filter = nullptr;
  PyObject* attributes = nullptr;
  int scope = 0;
  py::ParseArgs(args, kwargs,
                "ssO|i:PyLdapClient.search_object_from_attributes(self, object_dn : str, afilter : str, attributes "
                ": List[str], scope : int = LDAP_SEARCH_SCOPE_BASE_OBJECT) -> LdapResult",
                keywords, &objectDN, &filter, &attributes, &scope);
  const std::vector<std::string> names = py::RawUtf8ArrayFromPy(attributes);
  std::shared_ptr<LdapResult> entry = WithRanges(client, [&] {
    return client.SearchObject(py::TextArg(objectDN), py::TextArg(filter), names, ScopeFrom(scope));
  });
  return NewPyLdapResult(std::move(entry)).release();
}

PyObject* SearchObject(LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"object_dn", "afilter", "attribute", "scope", nullptr};
  const char* objectDN = nullptr;
  const char* filter = nullptr;
  const char* attribute = nullptr;
  int scope = 0;
  py::ParseArgs(args, kwargs,
                "sss|i:PyLdapClient.search_object(self, object_dn : str, afilter : str, attribute : str, scope : "
                "int = LDAP_SEARCH_SCOPE_BASE_OBJECT) -> LdapAttribute",
                keywords, &objectDN, &filter, &attribute, &scope);
  std::shared_ptr<LdapAttribute> found = WithRanges(client, [&] {
    return client.SearchObjectAttribute(py::TextArg(objectDN), py::TextArg(filter), py::TextArg(attribute),
                                        ScopeFrom(scope));
  });
  return NewPyLdapAttribute(std::move(found)).release();
}

PyObject* SearchResult(LdapOperations& client, PyObject* args, PyObject* kwargs) {
  NoArguments(args, kwargs, ":PyLdapClient.search_result(self) -> List[PyLdapResult]");
  const LdapResultList& results = client.SearchResult();
  py::PyRef list = py::PyRef::Steal(py::Checked(PyList_New(results.Count())));
  // Copies of their own: the list stays as it is when the client searches again.
  for (int i = 0; i < results.Count(); ++i)
    PyList_SET_ITEM(list.get(), i, NewPyLdapResultCopy(results.Shared(i)).release());
  return list.release();
}

PyObject* SearchAll(LdapOperations& client, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"base_dn", "filter", "attributes", "object_attribute_field", "max_count",
                                   "options", nullptr};
  const char* baseDN = nullptr;
  const char* filter = "(objectClass=*)";
  PyObject* attributes = Py_None;
  const char* field = "*";
  int maxCount = 0;
  PyObject* optionList = Py_None;
  py::ParseArgs(args, kwargs,
                "z|sOziO:TPyLdapClient.search_all(self, base_dn, filter=\"(objectClass=*)\", attributes=None, "
                "object_attribute_field=\"*\", max_count=0, options=None:List) -> Dict",
                keywords, &baseDN, &filter, &attributes, &field, &maxCount, &optionList);
  const std::vector<std::string> names = py::RawUtf8ArrayFromPy(attributes);
  LdapResultOptions options = OptionBit(roAutoRange) | OptionBit(roObjectNameAtRoot) | OptionBit(roAllValuesAsArray);
  if (optionList != Py_None) {
    options = 0;
    for (int64_t index : py::Int64ArrayFromPy(optionList))
      if (index >= 0 && index <= roRawEncryptionTypes) options |= OptionBit(static_cast<LdapResultOption>(index));
  }
  const std::string base = client.DefaultDN(py::TextArg(baseDN));
  // Many containers at once: collecting in the middle of building them finds nothing to free.
  py::GcPause noCollection;
  TreeSink<PyDictTree> found;
  if (!client.SearchAll(found, base, py::TextArg(filter), names, options, py::TextArg(field), maxCount, 1000))
    return py::Checked(PyList_New(0));
  return found.tree().Take().release();
}

}  // namespace

LdapOperations& ClientOperations(PyObject* self) { return py::NativeInstance<LdapClient>::Of(self).Operations(); }

py::MethodEntry PyLdapClientDirectoryMethod(std::string_view name) {
  for (const auto& group : {PyLdapClientSearchMethods(), PyLdapClientChangeMethods(), PyLdapClientAccountMethods()})
    for (const py::MethodEntry& entry : group)
      if (entry.name == name) return entry;
  throw EPelkException("no PyLdapClient method " + std::string(name));
}

std::vector<py::MethodEntry> PyLdapClientSearchMethods() {
  const auto entry = ClientMethod;
  return {
      entry("root_dn", &Method<OnOperations<RootDN>>, "The Root domain name of this LDAP server\nReturns: str"),
      entry("default_dn", &Method<OnOperations<DefaultDN>>,
            "The Default domain name of this LDAP server\n"
            "Args: base_dn (str): returned as is when not empty\nReturns: str"),
      entry("config_dn", &Method<OnOperations<ConfigDN>>,
            "Use an internal cache for fast retrieval\nReturns: the configuration naming context (str)"),
      entry("mechanisms", &Method<OnOperations<Mechanisms>>,
            "the authentication mechanisms supported on this LDAP server\nReturns: List[str]"),
      entry("supports", &Method<OnOperations<Supports>>,
            "search if the server supports a given authentication mechanism by name\n"
            "Args: mechanism_name (str): compared without regard to case\nReturns: bool"),
      entry("search", &Method<OnOperations<Search>>,
            "Retrieve all entries that match a given set of criteria\n"
            "Args: base_dn (str), types_only (bool), afilter (str), attributes (List[str])\n"
            "Returns: True on success; the entries are then in search_result()"),
      entry("search_first", &Method<OnOperations<SearchFirst>>,
            "Retrieve all entries that match a given set of criteria and return the first result\n"
            "Args: base_dn (str), afilter (str), attributes (List[str])\nReturns: LdapResult"),
      entry("search_object_from_attributes", &Method<OnOperations<SearchObjectFromAttributes>>,
            "Retrieve the entry matching the given ObjectDN\n"
            "Args: object_dn (str), afilter (str), attributes (List[str]), scope (int, default base object)\n"
            "Returns: LdapResult, ranged attributes completed"),
      entry("search_object", &Method<OnOperations<SearchObject>>,
            "Retrieve the entry matching the given ObjectDN and Attribute\n"
            "Args: object_dn (str), afilter (str), attribute (str), scope (int, default base object)\n"
            "Returns: LdapAttribute, all its values even when the server sends them in ranges"),
      entry("search_result", &Method<OnOperations<SearchResult>>,
            "\nReturns:\nThe result of the search command: List[PyLdapResult], copies of the entries"),
      entry("search_all", &SelfGuardedMethod<SearchAll>,
            "TPyLdapClient.search_all(self, base_dn, filter=\"(objectClass=*)\", attributes=None, "
            "object_attribute_field=\"*\", max_count=0, options=None:List) -> Dict"),
  };
}

}  // namespace rz::ldap
