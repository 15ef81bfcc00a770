// Module objects: method tables, sys.modules entries and attributes.
#include "host/module_builder.h"

#include "common/exit_phase.h"
#include "common/fork_safety.h"
#include "host/errors.h"

namespace rz::py {

ModuleBuilder::ModuleBuilder(std::string name, std::string doc) : name_(std::move(name)), doc_(std::move(doc)) {}

void ModuleBuilder::AddMethod(const MethodEntry& entry) {
  if (IsLive()) throw EPelkException("Module " + name_ + " is already live: cannot add " + entry.name);
  methods_.push_back({entry.name, entry.function, entry.flags, entry.doc});
}

void ModuleBuilder::AddMethods(std::span<const MethodEntry> entries) {
  for (const MethodEntry& entry : entries) AddMethod(entry);
}

void ModuleBuilder::AddType(const char* name, PyRef type) {
  if (IsLive()) SetAttribute(name, type.get());
  types_.emplace_back(name, std::move(type));
}

PyObject* ModuleBuilder::MakeLive() {
  if (IsLive()) {
    // Made live again by an import after the entry was taken out of sys.modules: it comes back,
    // and an entry the program put there meanwhile stays.
    if (!PyDict_GetItemString(PyImport_GetModuleDict(), name_.c_str()) &&
        PyDict_SetItemString(PyImport_GetModuleDict(), name_.c_str(), module_.get()) < 0)
      CheckPythonError();
    return module_.get();
  }
  methods_.push_back({nullptr, nullptr, 0, nullptr});
  // The module keeps no per-module state; the interpreter never imports it by this definition
  // (the loader's makes the module by the core, loader/loader.cpp).
  definition_ = {PyModuleDef_HEAD_INIT, name_.c_str(), doc_.c_str(), 0, methods_.data(),
                 nullptr, nullptr, nullptr, nullptr};
  PyRef module = PyRef::Steal(PyModule_Create2(&definition_, PYTHON_API_VERSION));
  if (!module) CheckPythonError();
  if (PyDict_SetItemString(PyImport_GetModuleDict(), name_.c_str(), module.get()) < 0) CheckPythonError();
  module_ = std::move(module);
  for (auto& [typeName, type] : types_) SetAttribute(typeName, type.get());
  return module_.get();
}

void ModuleBuilder::SetAttribute(const char* name, PyObject* value) {
  if (!module_) throw EPelkException("Module " + name_ + " is not live: cannot set " + name);
  if (PyObject_SetAttrString(module_.get(), name, value) < 0) CheckPythonError();
}

void ModuleBuilder::SetAttribute(const char* name, std::string_view utf8) {
  PyRef text = StrFromUtf8(utf8);
  if (!text) CheckPythonError();
  SetAttribute(name, text.get());
}

void ModuleBuilder::Release() noexcept {
  // Once the exit phase has begun, the interpreter that made these objects has finalised, even
  // when a host has started another since: they are never dropped into that one.
  if (Py_IsInitialized() && PyGILState_Check() && !ExitPhaseBegan()) {
    types_.clear();
    module_ = PyRef();
  } else {
    for (auto& entry : types_) entry.second.abandon();
    module_.abandon();
  }
}

namespace {

std::vector<ModuleBuilder*>& BuiltModules() {
  static constinit ForkSafeLazy<std::vector<ModuleBuilder*>> built;
  return built.Get();
}

}  // namespace

void RememberBuiltModule(ModuleBuilder& module) { BuiltModules().push_back(&module); }

void ReleaseBuiltModules() noexcept {
  for (ModuleBuilder* module : BuiltModules()) module->Release();
}

PyRef StrFromUtf8(std::string_view text) {
  return PyRef::Steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyRef StrFromWtf8(std::string_view text) {
  PyRef str = PyRef::Steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
  if (str || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return str;
  PyErr_Clear();  // not WTF-8 after all: keep what can be read
  return StrFromUtf8(text);
}

}  // namespace rz::py
