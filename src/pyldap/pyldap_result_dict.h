// Search results built straight into Python dicts, in the shape of the JSON document of the same
// options: search_all hands its result to Python without a document in between.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "host/py_convert.h"
#include "host/py_ref.h"
#include "ldap/results/ldap_result_document.h"

namespace rz::pyldap {

class PyDictTree {
 public:
  using Node = PyObject*;
  using Object = py::PyRef;

  PyDictTree();
  Node Root() { return root_.get(); }
  Node ObjectAt(Node parent, std::string_view name);
  Object NewObject(size_t members);
  static Node NodeOf(Object& object) { return object.get(); }
  Node FindObject(Node parent, std::string_view name);
  void PutText(Node node, std::string_view name, std::string_view text, ldap::PutMode mode);
  void PutAttribute(Node node, const ldap::LdapAttribute& attribute, const ldap::ValueRendering& rendering,
                    ldap::PutMode mode);
  void PutObject(Node node, std::string_view name, Object&& object);
  void Clear();
  void SortByName();
  // What the dicts built so far hold, counted high (see host/py_heap_bytes.h): a bound on the
  // memory of a search counts it.
  int64_t HeldBytes() const { return held_; }
  // The top dict, which the tree then no longer holds.
  py::PyRef Take() { return std::move(root_); }

 private:
  // Puts the member; `bytes` is what it adds beyond its slot.
  void SetItem(Node node, PyObject* key, PyObject* value, int64_t bytes);
  // False when `mode` keeps the member of that name already there.
  bool MayPut(Node node, PyObject* key, ldap::PutMode mode);
  // The str of a text: the key last made for an object when it reads the same (an entry's name
  // is both the key of its object and its objectName), else a new one.
  py::PyRef TextToPy(std::string_view text);
  // The str of an attribute's name, one per pooled name.
  py::PyRef NameToPy(const ldap::LdapAttribute& attribute);
  py::PyRef ValueToPy(std::string_view value, ldap::LdapAttributeTypeStorage storage,
                      const ldap::ValueRendering& rendering);

  py::MemberNames names_;
  // An entry names a few attributes, the same ones entry after entry: a short list searched by
  // address beats hashing.
  std::vector<std::pair<const ldap::PooledName*, py::PyRef>> pooledNames_;
  py::PyRef lastKey_;
  py::PyRef root_;
  int64_t held_;
};

}  // namespace rz::pyldap
