// Python modules built from a method table kept in registration order.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/no_destructor.h"
#include "host/py_ref.h"

namespace rz::py {

using KeywordFunction = PyObject* (*)(PyObject* self, PyObject* args, PyObject* kwargs);

using FastFunction = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t count);

// One entry of a method table: METH_VARARGS functions take (self, args), METH_VARARGS |
// METH_KEYWORDS functions take (self, args, kwargs), METH_FASTCALL functions take (self, args,
// count) with the arguments in the caller's array.
struct MethodEntry {
  const char* name;
  PyCFunction function;
  int flags;
  const char* doc;
};

constexpr MethodEntry Positional(const char* name, PyCFunction function, const char* doc) {
  return {name, function, METH_VARARGS, doc};
}

// Calls `function` with the arguments in the caller's array. Keywords are refused in the words
// CPython uses for METH_VARARGS functions (for METH_FASTCALL alone it also names the module).
template <const char* kName, FastFunction kFunction>
PyObject* FastPositionalCall(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
  if (keywords && PyTuple_GET_SIZE(keywords) != 0) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", kName);
    return nullptr;
  }
  return kFunction(self, args, count);
}

// Positional arguments without a tuple made for each call: for the functions whose per-call
// cost matters on small inputs. They behave as Positional ones otherwise.
template <const char* kName, FastFunction kFunction>
MethodEntry FastPositional(const char* doc) {
  using Call = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
  Call call = &FastPositionalCall<kName, kFunction>;
  return {kName, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call)), METH_FASTCALL | METH_KEYWORDS,
          doc};
}

inline MethodEntry WithKeywords(const char* name, KeywordFunction function, const char* doc) {
  // CPython stores every C function as a PyCFunction and calls it by its flags.
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), METH_VARARGS | METH_KEYWORDS,
          doc};
}

// Collects methods, then makes the module live: creates the module object, enters it in
// sys.modules under its name (again, at a later MakeLive, when that entry was taken out), and from
// then on sets attributes on it. The builder owns the
// module definition CPython points to, so it lives as long as the module: keep it in
// process-wide state.
class ModuleBuilder {
 public:
  ModuleBuilder(std::string name, std::string doc);
  ModuleBuilder(const ModuleBuilder&) = delete;
  ModuleBuilder& operator=(const ModuleBuilder&) = delete;

  void AddMethod(const MethodEntry& entry);
  void AddMethods(std::span<const MethodEntry> entries);
  // Adds a type object to the module's namespace once it is live (at once if it is already).
  void AddType(const char* name, PyRef type);

  bool IsLive() const { return static_cast<bool>(module_); }
  PyObject* MakeLive();
  PyObject* Module() const { return module_.get(); }
  const std::string& Name() const { return name_; }

  // Sets an attribute of the live module; a refusal raises EPythonError.
  void SetAttribute(const char* name, PyObject* value);
  void SetAttribute(const char* name, std::string_view utf8);

  // Drops the module reference: decremented when the interpreter that made it still runs and
  // this thread holds its lock, forgotten otherwise (at exit the interpreter is already gone).
  void Release() noexcept;

 private:
  std::string name_;
  std::string doc_;
  std::vector<PyMethodDef> methods_;
  std::vector<std::pair<const char*, PyRef>> types_;
  PyModuleDef definition_{};
  PyRef module_;
};

// Where a process-wide module wrapper lives: built on first use, kept to the end of the process
// (the unload block still releases its module).
using ModuleSlot = NoDestructor<std::unique_ptr<ModuleBuilder>>;

// Every wrapper BuildOnce made, so that releasing them builds none: a wrapper is filled with
// Python objects, which must not be made once the interpreter is gone.
void RememberBuiltModule(ModuleBuilder& module);
// Release() on each wrapper built so far.
void ReleaseBuiltModules() noexcept;

// The one wrapper of `slot`, built on the first call with `fill` adding its methods; later calls
// return it unchanged. With makeLive the module object is created, once, and given `version` as
// its __version__ when one is named.
template <class Fill>
ModuleBuilder& BuildOnce(ModuleSlot& slot, const char* name, const char* doc, Fill&& fill, bool makeLive,
                         const char* version = nullptr) {
  if (!*slot) {
    auto module = std::make_unique<ModuleBuilder>(name, doc);
    fill(*module);
    RememberBuiltModule(*module);
    *slot = std::move(module);
  }
  ModuleBuilder& module = **slot;
  if (makeLive && !module.IsLive()) {
    module.MakeLive();
    if (version) module.SetAttribute("__version__", std::string_view(version));
  }
  return module;
}

// A str from UTF-8 text (invalid sequences are replaced, never fatal).
PyRef StrFromUtf8(std::string_view text);
// A str from UTF-8 text that may hold lone surrogates in their three-byte form (WTF-8): each
// becomes that surrogate, so the str encodes back to the same UTF-16 with "surrogatepass".
// Other invalid sequences are replaced.
PyRef StrFromWtf8(std::string_view text);

}  // namespace rz::py
