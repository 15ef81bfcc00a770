// Heap types from slots, methods and properties.
#include "host/type_builder.h"

namespace rz::py {
namespace {

// What a built type points into: its name, its tables and its PyType_Spec. The type keeps it in a
// capsule of its own dict, so it lives exactly as long as the type.
struct TypeTables {
  std::string name;
  std::string doc;
  std::vector<PyType_Slot> slots;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> properties;
  PyType_Spec definition{};
};

constexpr const char* kTablesCapsule = "rizazovuraze.type_tables";

void FreeTables(PyObject* capsule) noexcept {
  delete static_cast<TypeTables*>(PyCapsule_GetPointer(capsule, kTablesCapsule));
}

}  // namespace

TypeBuilder::TypeBuilder(std::string qualifiedName, std::string doc, int basicSize)
    : name_(std::move(qualifiedName)), doc_(std::move(doc)), basicSize_(basicSize) {}

TypeBuilder& TypeBuilder::Slot(int slot, void* function) {
  slots_.push_back({slot, function});
  return *this;
}

TypeBuilder& TypeBuilder::Method(const char* name, PyCFunction function, int flags, const char* doc) {
  methods_.push_back({name, function, flags, doc});
  return *this;
}

TypeBuilder& TypeBuilder::Property(const char* name, getter get, setter set, const char* doc) {
  properties_.push_back({name, get, set, doc, nullptr});
  return *this;
}

PyRef TypeBuilder::Build() const {
  auto tables = std::make_unique<TypeTables>(TypeTables{name_, doc_, slots_, methods_, properties_, {}});
  tables->methods.push_back({nullptr, nullptr, 0, nullptr});
  tables->properties.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  tables->slots.push_back({Py_tp_doc, const_cast<char*>(tables->doc.c_str())});
  tables->slots.push_back({Py_tp_methods, tables->methods.data()});
  tables->slots.push_back({Py_tp_getset, tables->properties.data()});
  tables->slots.push_back({0, nullptr});
  tables->definition = {tables->name.c_str(), basicSize_, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, tables->slots.data()};

  // The capsule owns the tables from here on; declared first, it outlives the type on a failure.
  TypeTables* owned = tables.get();
  PyRef capsule = PyRef::Steal(PyCapsule_New(owned, kTablesCapsule, FreeTables));
  if (!capsule) CheckPythonError();
  tables.release();
  PyRef type = PyRef::Steal(PyType_FromSpec(&owned->definition));
  if (!type) CheckPythonError();
  if (PyObject_SetAttrString(type.get(), "__native_tables__", capsule.get()) < 0) CheckPythonError();
  return type;
}

}  // namespace rz::py
