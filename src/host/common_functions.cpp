// The three common functions. They parse no arguments: whatever is passed is ignored.
#include "host/common_functions.h"

#include "host/engine.h"
#include "host/errors.h"

namespace rz::py {
namespace {

// Raises when no engine was created; the path reported is built from the engine's stored folder
// and library name.
PyObject* LibpythonPath(PyObject*, PyObject*) {
  return Guarded([] {
    const PythonEngine* engine = CurrentEngine();
    if (!engine) throw EPelkException("Python engine is not loaded");
    return Checked(StrFromUtf8(LibraryPath(*engine)).release());
  });
}

PyObject* SysArgv(PyObject*, PyObject*) {
  return Guarded([] { return EvalInMain("sys.argv").release(); });
}

PyObject* SysPathFunction(PyObject*, PyObject*) {
  return Guarded([] {
    // The import binds sys in __main__'s namespace, where the expression that follows is
    // evaluated.
    ExecInMain("import sys");
    return EvalInMain("sys.path").release();
  });
}

constexpr MethodEntry kCommonMethods[] = {
    Positional("libpython_path", LibpythonPath, "Path to Python runtime Dll/Module loaded by python module"),
    Positional("sys_argv", SysArgv, "sys.argv arguments as seen by python module"),
    Positional("sys_path", SysPathFunction, "sys.path in module"),
};

}  // namespace

// Each of the three entries is registered as Positional and parses nothing it is given.
void AddCommonModuleMethods(ModuleBuilder& module) { module.AddMethods(kCommonMethods); }

}  // namespace rz::py
