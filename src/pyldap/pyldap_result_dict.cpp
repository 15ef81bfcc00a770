// Search results built straight into Python dicts.
#include "pyldap/pyldap_result_dict.h"

#include "host/errors.h"
#include "host/py_converter.h"
#include "host/py_heap_bytes.h"

namespace rz::pyldap {
namespace {

// Returns an owned reference. When PyDict_New fails, this throws and leaves the Python error it
// set for the caller to see.
py::PyRef NewDict() {
  py::PyRef dict = py::PyRef::Steal(PyDict_New());
  if (!dict) throw py::EPythonErrorAlreadySet();
  return dict;
}

}  // namespace

// The tree starts as one empty root dict, and held_ already counts that dict's own size; Clear
// returns to the same state.
PyDictTree::PyDictTree() : root_(NewDict()), held_(py::kDictBytes) {}

// The count grows only after the dict has taken the member, so a failed set throws with nothing
// added. A key that replaces an earlier member is still added in full, which is part of why the
// total runs high.
void PyDictTree::SetItem(PyObject* node, PyObject* key, PyObject* value, int64_t bytes) {
  if (PyDict_SetItem(node, key, value) < 0) throw py::EPythonErrorAlreadySet();
  held_ += py::kDictMemberBytes + bytes;
}

// The result is borrowed and owned by `parent`. lastKey_ keeps the key so that TextToPy can hand
// the same str back when the entry's objectName reads the same as this key.
PyObject* PyDictTree::ObjectAt(PyObject* parent, std::string_view name) {
  lastKey_ = names_.Get(name);
  const py::PyRef& key = lastKey_;
  PyObject* found = PyDict_GetItemWithError(parent, key.get());
  if (found && PyDict_CheckExact(found)) return found;
  // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup; only
  // PyErr_Occurred tells the two apart.
  if (!found && PyErr_Occurred()) throw py::EPythonErrorAlreadySet();
  // Another value under the name gives way to the object, in its place.
  const py::PyRef object = NewDict();
  // A new member object costs its own empty size plus the heap bytes of its key.
  SetItem(parent, key.get(), object.get(), py::kDictBytes + py::HeapBytesOf(key.get()));
  return object.get();
}

// The member count is ignored; the dict grows as members are put.
py::PyRef PyDictTree::NewObject(size_t) { return NewDict(); }

// Unlike ObjectAt, this never creates or replaces anything and leaves lastKey_ alone. It gives
// null both for a missing name and for a value that is not a dict.
PyObject* PyDictTree::FindObject(PyObject* parent, std::string_view name) {
  const py::PyRef key = names_.Get(name);
  PyObject* found = PyDict_GetItemWithError(parent, key.get());
  if (!found && PyErr_Occurred()) throw py::EPythonErrorAlreadySet();
  return found && PyDict_CheckExact(found) ? found : nullptr;
}

// Only IfMissing looks at the dict; every other mode writes over a member already there.
bool PyDictTree::MayPut(PyObject* node, PyObject* key, ldap::PutMode mode) {
  if (mode != ldap::PutMode::IfMissing) return true;
  const int present = PyDict_Contains(node, key);
  if (present < 0) throw py::EPythonErrorAlreadySet();
  return !present;
}

py::PyRef PyDictTree::TextToPy(std::string_view text) {
  // The bytes are compared only for an ASCII key, where PyUnicode_DATA holds one byte per
  // character, the same bytes as the UTF-8 text. For example, a key "CN=a" and the text "CN=a" end
  // up as a single shared str object.
  if (lastKey_ && PyUnicode_IS_ASCII(lastKey_.get()) &&
      std::string_view(static_cast<const char*>(PyUnicode_DATA(lastKey_.get())),
                       static_cast<size_t>(PyUnicode_GET_LENGTH(lastKey_.get()))) == text)
    return lastKey_;
  return py::StringToPy(text);
}

void PyDictTree::PutText(PyObject* node, std::string_view name, std::string_view text, ldap::PutMode mode) {
  const py::PyRef key = names_.Get(name);
  if (!MayPut(node, key.get(), mode)) return;
  const py::PyRef value = TextToPy(text);
  SetItem(node, key.get(), value.get(), py::HeapBytesOf(value.get()));
}

py::PyRef PyDictTree::NameToPy(const ldap::LdapAttribute& attribute) {
  const ldap::PooledName* pooled = attribute.Pooled();
  // An attribute without a pooled name is looked up in names_ on every call.
  if (!pooled) return names_.Get(attribute.Name());
  for (const auto& [known, name] : pooledNames_)
    if (known == pooled) return name;
  py::PyRef name = names_.Get(attribute.Name());
  // Bounded: the names of a server that makes them up go through the member names instead.
  if (pooledNames_.size() < 64) pooledNames_.emplace_back(pooled, name);
  return name;
}

py::PyRef PyDictTree::ValueToPy(std::string_view value, ldap::LdapAttributeTypeStorage storage,
                                const ldap::ValueRendering& rendering) {
  // Most values are texts shown as they are: straight from the received bytes to a str.
  if (ldap::RendersAsOwnText(value, storage, rendering.options)) return py::StringToPy(value);
  return py::VariantToPyObject(
      ldap::RenderValue(value, storage, rendering.options, rendering.domainSid, rendering.namer), true, names_);
}

void PyDictTree::PutAttribute(PyObject* node, const ldap::LdapAttribute& attribute,
                              const ldap::ValueRendering& rendering, ldap::PutMode mode) {
  const py::PyRef key = NameToPy(attribute);
  if (!MayPut(node, key.get(), mode)) return;
  const ldap::LdapAttributeTypeStorage storage = attribute.KnownTypeStorage();
  const std::vector<std::string>& values = attribute.Values();
  py::PyRef item;
  // When the attribute renders as an array, the list gets one item per value; otherwise the member
  // is its first value alone.
  if (ldap::RendersAsArray(attribute, rendering.options)) {
    item = py::PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!item) throw py::EPythonErrorAlreadySet();
    for (size_t i = 0; i < values.size(); ++i)
      PyList_SET_ITEM(item.get(), static_cast<Py_ssize_t>(i), ValueToPy(values[i], storage, rendering).release());
  } else {
    item = ValueToPy(values[0], storage, rendering);
  }
  SetItem(node, key.get(), item.get(), py::HeapBytesOf(item.get()));
}

// The object comes from NewObject and was filled through the other Put calls, so only its own dict
// size is added here.
void PyDictTree::PutObject(PyObject* node, std::string_view name, py::PyRef&& object) {
  // Its members were counted as they were put.
  SetItem(node, names_.Get(name).get(), object.get(), py::kDictBytes);
}

// The caches of names and lastKey_ survive, so the next search reuses their str objects.
void PyDictTree::Clear() {
  root_ = NewDict();
  held_ = py::kDictBytes;
}

void PyDictTree::SortByName() {
  // Keys are str: their order is the order of code points, which is the order of the UTF-8 bytes.
  const py::PyRef items = py::PyRef::Steal(PyDict_Items(root_.get()));
  // The list holds (key, value) tuples. Keys in a dict are unique, so the tuple comparison never
  // goes on to compare values. Rebuilding the dict matters because dicts keep insertion order.
  if (!items || PyList_Sort(items.get()) < 0) throw py::EPythonErrorAlreadySet();
  py::PyRef sorted = NewDict();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    // The tuple items are borrowed; PyDict_SetItem takes its own references, so they outlive
    // `items`.
    if (PyDict_SetItem(sorted.get(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0)
      throw py::EPythonErrorAlreadySet();
  }
  // The unsorted root is released here, and held_ stays as it was.
  root_ = std::move(sorted);
}

}  // namespace rz::pyldap
