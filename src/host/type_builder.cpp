// Heap types from slots, methods and properties.
#include "host/type_builder.h"

namespace rz::py {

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

PyRef TypeBuilder::Build() {
  // The PyType_Spec, the tables and the strings must outlive the type: the builder is kept alive by
  // its owner (module-wide state) for as long as the type can be used.
  methods_.push_back({nullptr, nullptr, 0, nullptr});
  properties_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  slots_.push_back({Py_tp_doc, const_cast<char*>(doc_.c_str())});
  slots_.push_back({Py_tp_methods, methods_.data()});
  slots_.push_back({Py_tp_getset, properties_.data()});
  slots_.push_back({0, nullptr});
  spec_ = std::make_unique<PyType_Spec>(
      PyType_Spec{name_.c_str(), basicSize_, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots_.data()});
  PyRef type = PyRef::Steal(PyType_FromSpec(spec_.get()));
  if (!type) CheckPythonError();
  return type;
}

}  // namespace rz::py
