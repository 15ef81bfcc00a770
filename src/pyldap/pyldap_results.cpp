// The Python types PyLdapAttribute, PyLdapResult and PyLdapResultList. Each instance holds a
// shared handle on its native object, so an object handed out by a list stays valid after the list
// changes or goes away, while changes made through it show in the list as long as it is there.
#include "pyldap/pyldap_results.h"

#include "common/no_destructor.h"
#include "host/args.h"
#include "host/py_converter.h"
#include "host/signature.h"
#include "host/type_builder.h"
#include "pyldap/pyldap_wrapper.h"

namespace rz::pyldap {
namespace {

using AttributeInstance = py::NativeInstance<ldap::LdapAttribute>;
using ResultInstance = py::NativeInstance<ldap::LdapResult>;
using ResultListInstance = py::NativeInstance<ldap::LdapResultList>;

// These slots are filled by AddPyLdapResultTypes. IsInstance and NewInstance read them, so no
// instance can be checked or made before the types are registered.
NoDestructor<py::PyRef> attributeType, resultType, resultListType;

using AttributeInitSignature = py::NamedSignature<
    "sO|i", "TPyLdapAttribute.__init__(self, name: str, values: List[str], attribute_type: int=atUndefined)",
    "Represent an Ldap Attribute\n\n        Attributes:\n            name (str): The attribute name\n\n"
    "            values (List[str]): The attribute values">;
using ResultInitSignature =
    py::NamedSignature<"sO", "TPyLdapResult.__init__(self, object_name : str, object_attributes : List[LdapAttribute])",
                       "Store one LDAP result, i.e. one object name and associated attributes\n\n        Attributes:\n"
                       "            object_name (str): Name of this LDAP object\n\n"
                       "            object_attributes (List[LdapAttribute]): Here is list of object attributes\n    ">;
using ResultListInitSignature = py::NamedSignature<
    "O", "TPyLdapResultList.__init__(self, items : List[LdapResult])",
    "Maintain a list of LDAP result objects\n\n        Attributes:\n"
    "            search_time (int): the time elapsed in microseconds on client side including command sending, "
    "receiving and result parsing\n"
    "            items (List[LdapResult]): access to the TLdapResult objects\n    ">;

// This throws and never returns; callers use it as the end of a branch.
[[noreturn]] void WrongType(const char* message) { throw py::EPythonRaise(PyExc_TypeError, message); }

// PyObject_TypeCheck also accepts subclasses of the registered type.
bool IsInstance(PyObject* object, NoDestructor<py::PyRef>& type) {
  return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type->get())) != 0;
}

ldap::LdapAttributeType TypeFromOrdinal(long ordinal) {
  // The valid range is 0 up to but not including kAttributeTypeCount. For example, -1 and
  // kAttributeTypeCount itself raise ValueError.
  if (ordinal < 0 || ordinal >= ldap::kAttributeTypeCount)
    throw py::EPythonRaise(PyExc_ValueError, "attribute_type must be between 0 and 56");
  return static_cast<ldap::LdapAttributeType>(ordinal);
}

// For example, name cn with values a and b gives "{cn : a, b}". An attribute with no values gives
// "{cn : }".
std::string AttributeText(const ldap::LdapAttribute& attribute) {
  std::string text = "{" + attribute.Name() + " : ";
  const auto values = attribute.GetAllReadable();
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + values[i];
  return text + "}";
}

// Each attribute is nested in the form of AttributeText. For example, "{object_name : x,
// attributes : {cn : a}}".
std::string ResultText(const ldap::LdapResult& result) {
  std::string text = "{object_name : " + result.ObjectName() + ", attributes : ";
  const ldap::LdapAttributeList& attributes = result.Attributes();
  for (int i = 0; i < attributes.Count(); ++i) text += (i ? ", " : "") + AttributeText(attributes.Item(i));
  return text + "}";
}

// PyLdapAttribute

void AttributeInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"name", "values", "attribute_type", nullptr};
  const char* name = nullptr;
  PyObject* values = nullptr;
  int type = ldap::atUndefined;
  // attribute_type is optional and defaults to atUndefined, which is then checked like any other
  // ordinal.
  py::ParseArgs(args, kwargs, AttributeInitSignature::Format(), keywords, &name, &values, &type);
  if (!PyList_Check(values)) WrongType("values must be a list");
  // Each __init__ call builds a new native attribute, so calling it again replaces the old one
  // instead of adding to it.
  auto attribute = std::make_shared<ldap::LdapAttribute>(py::TextArg(name), TypeFromOrdinal(type));
  for (const std::string& value : py::StringArrayFromPy(values)) attribute->Add(value);
  AttributeInstance::From(self)->native = std::move(attribute);
}

PyObject* AttributeName(PyObject* self) { return py::StringToPy(AttributeInstance::Of(self).Name()).release(); }

// The name cannot be changed: assigning to it prints this line to sys.stdout and raises no
// exception.
void AttributeSetName(PyObject*, PyObject*) { PySys_WriteStdout("This setter does not exist.\n"); }

PyObject* AttributeValues(PyObject* self) {
  return py::StringArrayToPy(AttributeInstance::Of(self).GetAllReadable()).release();
}

void AttributeSetValues(PyObject* self, PyObject* value) {
  ldap::LdapAttribute& attribute = AttributeInstance::Of(self);
  if (!PyList_Check(value)) WrongType("values must be a list");
  // Each text goes through Add on the existing attribute, and nothing is cleared first.
  for (const std::string& text : py::StringArrayFromPy(value)) attribute.Add(text);
}

PyObject* AttributeTypeGet(PyObject* self) {
  return py::Checked(PyLong_FromLong(AttributeInstance::Of(self).KnownType()));
}

void AttributeSetType(PyObject* self, PyObject* value) {
  ldap::LdapAttribute& attribute = AttributeInstance::Of(self);
  const long ordinal = PyLong_AsLong(value);
  // PyLong_AsLong returns -1 both on error and for a real -1. A real -1 gets past this test and is
  // then refused by TypeFromOrdinal.
  if (ordinal == -1 && PyErr_Occurred()) throw py::EPythonErrorAlreadySet();
  attribute.SetAttributeType(TypeFromOrdinal(ordinal));
}

PyObject* AttributeRepr(PyObject* self) {
  // This uses From rather than Of, so an instance whose native was never set gives "{}".
  const auto& native = AttributeInstance::From(self)->native;
  return py::StringToPy(native ? AttributeText(*native) : "{}").release();
}

// PyLdapResult

// The deleter of a handle that shares an entry of a client's search result while the object
// stands for a copy of its own: the client never changes an entry once its search is over, so
// the copy is made only when Python changes the object.
struct SharedEntry {
  // This keeps the client's entry alive as long as the handle exists. The handle points at the
  // same entry but carries this deleter instead of its own ownership.
  std::shared_ptr<ldap::LdapResult> entry;
  // The deleter does nothing: dropping the handle releases only the `entry` share, never the
  // object itself.
  void operator()(ldap::LdapResult*) const noexcept {}
};

// The entry of `self`, made its own first when it is still shared.
std::shared_ptr<ldap::LdapResult>& WritableResult(PyObject* self) {
  std::shared_ptr<ldap::LdapResult>& native = ResultInstance::From(self)->native;
  // A shared entry is recognised by the SharedEntry deleter. The private copy replaces the handle,
  // so later calls find no deleter and copy nothing. Other objects that share the same entry keep
  // the client's version unchanged.
  if (native && std::get_deleter<SharedEntry>(native)) native = std::make_shared<ldap::LdapResult>(*native);
  return native;
}

void ResultInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"object_name", "object_attributes", nullptr};
  const char* name = nullptr;
  PyObject* items = nullptr;
  py::ParseArgs(args, kwargs, ResultInitSignature::Format(), keywords, &name, &items);
  if (!PyList_Check(items)) WrongType("object_attributes must be a list");
  // An existing native is reused, after first being made private if it was shared. A second
  // __init__ therefore keeps the earlier attributes and adds the new ones.
  std::shared_ptr<ldap::LdapResult>& native = WritableResult(self);
  if (!native) native = std::make_shared<ldap::LdapResult>();
  native->SetObjectName(py::TextArg(name));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
    PyObject* item = PyList_GET_ITEM(items, i);
    if (!IsInstance(item, attributeType))
      WrongType("ERROR while creating PyLdapResult. result item is not a PyLdapAttribute");
    const ldap::LdapAttribute& attribute = AttributeInstance::Of(item);
    // An attribute with no values is skipped. AddValue creates the member with the first value,
    // and the rest are appended to it.
    if (attribute.Count() == 0) continue;
    const auto values = attribute.GetAllReadable();
    ldap::LdapAttribute& added = native->Attributes().AddValue(attribute.Name(), values[0]);
    for (size_t v = 1; v < values.size(); ++v) added.Add(values[v]);
  }
}

PyObject* ResultObjectName(PyObject* self) { return py::StringToPy(ResultInstance::Of(self).ObjectName()).release(); }

void ResultSetObjectName(PyObject* self, PyObject* value) {
  ResultInstance::Of(self);
  // The value is converted before WritableResult runs, so a value that is not a str fails without
  // copying a shared entry.
  const std::string name = py::StringFromPy(value);
  ldap::LdapResult& result = *WritableResult(self);
  if (name != result.ObjectName()) result.SetObjectName(name);
}

PyObject* ResultAttributes(PyObject* self) {
  const ldap::LdapAttributeList& attributes = ResultInstance::Of(self).Attributes();
  py::PyRef list = py::PyRef::Steal(py::Checked(PyList_New(attributes.Count())));
  for (int i = 0; i < attributes.Count(); ++i) {
    const ldap::LdapAttribute& source = attributes.Item(i);
    // Each call returns new copies, so changing a returned attribute does not change this result.
    auto copy = std::make_shared<ldap::LdapAttribute>(source.Name(), source.KnownType());
    copy->AddFrom(&source);
    PyList_SET_ITEM(list.get(), i, NewInstance(attributeType, std::move(copy)).release());
  }
  return list.release();
}

PyObject* ResultRepr(PyObject* self) {
  const auto& native = ResultInstance::From(self)->native;
  // This covers an instance whose native was never set.
  return py::StringToPy(native ? ResultText(*native) : "{object_name : \"\", attributes : []}").release();
}

// PyLdapResultList

void AppendCopies(ldap::LdapResultList& list, PyObject* items) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
    PyObject* item = PyList_GET_ITEM(items, i);
    // Items that are not PyLdapResult objects, or that have no native, are skipped silently. Each
    // one kept is copied into a new slot from list.Add().
    if (IsInstance(item, resultType) && ResultInstance::From(item)->native)
      CopyLdapResult(list.Add(), *ResultInstance::From(item)->native);
  }
}

void ResultListInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"items", nullptr};
  PyObject* items = nullptr;
  py::ParseArgs(args, kwargs, ResultListInitSignature::Format(), keywords, &items);
  if (!PyList_Check(items)) WrongType("items must be a list");
  // A fresh list replaces any earlier native, so __init__ called again does not append.
  auto list = std::make_shared<ldap::LdapResultList>();
  AppendCopies(*list, items);
  ResultListInstance::From(self)->native = std::move(list);
}

PyObject* ResultListSearchTime(PyObject* self) {
  return py::Checked(PyLong_FromLongLong(ResultListInstance::Of(self).elapsedMicroseconds));
}

// Any value is accepted and discarded; only `self` is looked at.
void ResultListSetSearchTime(PyObject* self, PyObject*) { ResultListInstance::Of(self); }

PyObject* ResultListItems(PyObject* self) {
  const ldap::LdapResultList& results = ResultListInstance::Of(self);
  py::PyRef list = py::PyRef::Steal(py::Checked(PyList_New(results.Count())));
  for (int i = 0; i < results.Count(); ++i)
    PyList_SET_ITEM(list.get(), i, NewPyLdapResult(results.Shared(i)).release());
  return list.release();
}

void ResultListSetItems(PyObject* self, PyObject* value) {
  ldap::LdapResultList& list = ResultListInstance::Of(self);
  if (!PyList_Check(value)) WrongType("items must be a list");
  ldap::LdapResultList copies;  // built first, so that a list holding the list's own items works
  AppendCopies(copies, value);
  // The list is emptied only after `copies` holds everything, and each copy is then copied again
  // into it.
  list.Clear();
  for (int i = 0; i < copies.Count(); ++i) CopyLdapResult(list.Add(), copies.Item(i));
}

PyObject* ResultListRepr(PyObject* self) {
  const auto& native = ResultListInstance::From(self)->native;
  std::string text = "[";
  for (int i = 0; native && i < native->Count(); ++i) text += (i ? ", " : "") + ResultText(native->Item(i));
  return py::StringToPy(text + "]").release();
}

py::PyRef BuildType(py::TypeBuilder builder, NoDestructor<py::PyRef>& slot) {
  *slot = builder.Build();
  return *slot;
}

}  // namespace

void CopyLdapResult(ldap::LdapResult& target, const ldap::LdapResult& source) {
  target.SetObjectName(source.ObjectName());
  ldap::LdapAttributeList& attributes = target.Attributes();
  // The target's attributes are cleared before the copy. If target and source were the same
  // result, the source would be emptied as well, which is why ResultListSetItems copies into a
  // separate list first.
  attributes.Clear();
  const ldap::LdapAttributeList& from = source.Attributes();
  for (int i = 0; i < from.Count(); ++i) attributes.Add(from.Item(i).Name()).AddFrom(&from.Item(i));
}

py::PyRef NewPyLdapAttribute(std::shared_ptr<ldap::LdapAttribute> attribute) {
  return NewInstance(attributeType, std::move(attribute));
}

// Gives null for any object that is not a PyLdapAttribute. For one whose native was never set, the
// returned handle is itself empty.
std::shared_ptr<ldap::LdapAttribute> PyLdapAttributeOf(PyObject* object) {
  return IsInstance(object, attributeType) ? AttributeInstance::From(object)->native : nullptr;
}

// The object shares the entry directly, so changes made through it reach every other holder of
// that entry.
py::PyRef NewPyLdapResult(std::shared_ptr<ldap::LdapResult> result) {
  return NewInstance(resultType, std::move(result));
}

py::PyRef NewPyLdapResultCopy(const std::shared_ptr<ldap::LdapResult>& result) {
  // The object starts out sharing the client's entry, and WritableResult copies it on the first
  // change made from Python.
  return NewInstance(resultType, std::shared_ptr<ldap::LdapResult>(result.get(), SharedEntry{result}));
}

void AddPyLdapResultTypes(py::ModuleBuilder& module) {
  auto attribute =
      py::TypeBuilder::ForNative<ldap::LdapAttribute>("pyldap.PyLdapAttribute", AttributeInitSignature::Doc());
  attribute.Slot(Py_tp_init, Slot(&Initialiser<AttributeInit>))
      .Slot(Py_tp_repr, Slot(&GuardedSlot<AttributeRepr>))
      .Slot(Py_tp_str, Slot(&GuardedSlot<AttributeRepr>))
      .Property("name", &Getter<AttributeName>, &Setter<AttributeSetName>, " The attribute name\n")
      .Property("values", &Getter<AttributeValues>, &Setter<AttributeSetValues>, " The attribute values")
      .Property("type", &Getter<AttributeTypeGet>, &Setter<AttributeSetType>, " The attribute values");
  module.AddType("PyLdapAttribute", BuildType(std::move(attribute), attributeType));

  auto result = py::TypeBuilder::ForNative<ldap::LdapResult>("pyldap.PyLdapResult", ResultInitSignature::Doc());
  result.Slot(Py_tp_init, Slot(&Initialiser<ResultInit>))
      .Slot(Py_tp_repr, Slot(&GuardedSlot<ResultRepr>))
      .Slot(Py_tp_str, Slot(&GuardedSlot<ResultRepr>))
      .Property("object_name", &Getter<ResultObjectName>, &Setter<ResultSetObjectName>, " Name of this LDAP object\n")
      .Property("object_attributes", &Getter<ResultAttributes>, nullptr, " Here is list of object attributes");
  module.AddType("PyLdapResult", BuildType(std::move(result), resultType));

  auto list =
      py::TypeBuilder::ForNative<ldap::LdapResultList>("pyldap.PyLdapResultList", ResultListInitSignature::Doc());
  list.Slot(Py_tp_init, Slot(&Initialiser<ResultListInit>))
      .Slot(Py_tp_repr, Slot(&GuardedSlot<ResultListRepr>))
      .Slot(Py_tp_str, Slot(&GuardedSlot<ResultListRepr>))
      .Property("search_time", &Getter<ResultListSearchTime>, &Setter<ResultListSetSearchTime>,
                " the time elapsed in microseconds on client side including command sending, receiving and result "
                "parsing")
      .Property("items", &Getter<ResultListItems>, &Setter<ResultListSetItems>, " access to the TLdapResult objects");
  module.AddType("PyLdapResultList", BuildType(std::move(list), resultListType));
}

}  // namespace rz::pyldap
