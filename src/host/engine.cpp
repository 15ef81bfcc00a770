// Interpreter-library rule, sys.path restriction and __main__ execution.
#include "host/engine.h"

#include <array>
#include <memory>

#include "common/exceptions.h"
#include "common/no_destructor.h"
#include "common/paths.h"
#include "common/text/ascii.h"
#include "host/args.h"
#include "host/errors.h"

namespace rz::py {
namespace {

// Searched from the newest down.
constexpr std::array<const char*, 9> kKnownLibraries = {
    "libpython3.5m.so", "libpython3.6m.so", "libpython3.7m.so", "libpython3.8.so",  "libpython3.9.so",
    "libpython3.10.so", "libpython3.11.so", "libpython3.12.so", "libpython3.13.so"};
// Returned when no known library is found; LoadPythonEngine then refuses it unless that file
// exists.
constexpr const char* kFallbackLibrary = "libpython3.11.so";

// The one engine; CreateEngine replaces and destroys any earlier one, and FreeEngine drops it.
NoDestructor<std::unique_ptr<PythonEngine>> engine;

std::string WithTrailingSlash(std::string text) {
  // "" stays empty and "a\" or "a/" are kept as they are; "a" becomes "a/".
  if (!text.empty() && text.back() != '/' && text.back() != '\\') text += '/';
  return text;
}

// The text of a sys.path entry: a str as it is, anything else by str(); "" when it has none.
std::string ItemText(PyObject* item) {
  if (!item) return std::string();
  // A str is borrowed as it is; for anything else str() may fail, leaving text null and the result
  // "".
  PyRef text = PyUnicode_Check(item) ? PyRef::Borrow(item) : PyRef::Steal(PyObject_Str(item));
  std::optional<std::string> utf8 = text ? Utf8IfStr(text.get()) : std::nullopt;
  // Clears the error of a failed str() or encoding so one odd entry leaves none pending.
  if (!utf8) PyErr_Clear();
  return utf8.value_or(std::string());
}

PyObject* SysPath() {
  // Null when sys has no path attribute; the list is not owned here.
  PyObject* path = PySys_GetObject("path");  // borrowed
  if (!path || !PyList_Check(path)) throw EPythonError("sys.path is not a list");
  return path;
}

PyObject* MainNamespace() {
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  if (!main) CheckPythonError();
  return PyModule_GetDict(main);
}

}  // namespace

PythonEngine* CreateEngine() {
  *engine = std::make_unique<PythonEngine>();
  // Replacing the held pointer destroys any engine made by an earlier call.
  return engine->get();
}

PythonEngine* CurrentEngine() { return engine->get(); }

void FreeEngine() noexcept { engine->reset(); }

std::string LibraryPath(const PythonEngine& engine) {
  return WithTrailingSlash(engine.libraryFolder) + engine.libraryName;
}

std::string PythonLibDir(std::string_view baseDir) { return WithTrailingSlash(std::string(baseDir)) + "lib"; }

std::string FindPythonLibrary(std::string_view baseDir) {
  std::string folder = PythonLibDir(baseDir);
  // Reverse order tries the newest first: a lib folder holding 3.9 and 3.12 files gives
  // "libpython3.12.so".
  for (auto name = kKnownLibraries.rbegin(); name != kKnownLibraries.rend(); ++name)
    if (FileExists(MakePath({folder, *name}))) return *name;
  return kFallbackLibrary;
}

void LoadPythonEngine(PythonEngine& engine, const std::string& baseDir, const std::string& initScript,
                      const std::vector<std::string>& extraPaths, std::string libraryName) {
  std::string folder = PythonLibDir(baseDir);
  if (libraryName.empty()) libraryName = FindPythonLibrary(baseDir);
  if (!FileExists(MakePath({folder, libraryName})))
    throw EPelkException("Unable to find Python DLL " + WithTrailingSlash(folder) + libraryName);

  engine.libraryFolder = folder;
  engine.libraryName = libraryName;
  WriteInterpreterFlags();
  engine.bound = true;

  // Restriction runs before the appends, so extraPaths outside baseDir are kept.
  RestrictSysPath(baseDir);
  AppendSysPaths(extraPaths);
  if (!initScript.empty()) ExecInMain(initScript);
}

void RestrictSysPath(std::string_view baseDir) {
  PyObject* path = SysPath();
  // The match ignores ASCII case; an empty baseDir gives an empty prefix, which every entry starts
  // with, so nothing is removed.
  std::string prefix = UpperAscii(baseDir);
  Py_ssize_t index = 0;
  // The size is read again each pass because a removal shrinks the list; the index advances only
  // past an entry that is kept.
  while (index < PyList_Size(path)) {
    std::string entry = WithTrailingSlash(ItemText(PyList_GetItem(path, index)));
    if (UpperAscii(entry).starts_with(prefix)) {
      ++index;
    } else if (PyList_SetSlice(path, index, index + 1, nullptr) < 0) {
      CheckPythonError();
    }
  }
}

void AppendSysPaths(const std::vector<std::string>& extraPaths) {
  for (std::string extra : extraPaths) {
    while (!extra.empty() && extra.back() == '/') extra.pop_back();
    PyObject* path = SysPath();
    bool present = false;
    for (Py_ssize_t i = 0; i < PyList_Size(path) && !present; ++i)
      present = ItemText(PyList_GetItem(path, i)) == extra;
    if (present) continue;
    PyRef text = PyRef::Steal(PyUnicode_FromStringAndSize(extra.data(), static_cast<Py_ssize_t>(extra.size())));
    if (!text || PyList_Append(path, text.get()) < 0) CheckPythonError();
  }
}

void ExecInMain(const std::string& code) {
  PyObject* globals = MainNamespace();
  // Py_file_input accepts statements; the result is only checked for failure.
  PyRef result = PyRef::Steal(PyRun_String(code.c_str(), Py_file_input, globals, globals));
  if (!result) CheckPythonError();
}

PyRef EvalInMain(const std::string& expression) {
  PyObject* globals = MainNamespace();
  // Py_eval_input accepts one expression, whose value is returned as an owned reference.
  PyRef result = PyRef::Steal(PyRun_String(expression.c_str(), Py_eval_input, globals, globals));
  if (!result) CheckPythonError();
  return result;
}

}  // namespace rz::py
