// The binding to the importing interpreter: the interpreter-library rule, sys.path and __main__.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/py_ref.h"

namespace rz::py {

// The module runs on the symbols of the interpreter that imports it and never loads a second
// one; the library file it finds in <base>/lib still decides whether start-up may go on, and is
// what libpython_path reports.
struct PythonEngine {
  std::string libraryFolder;
  std::string libraryName;
  bool setsArgv = true;  // start-up turns this off: sys.argv stays the host's
  bool bound = false;    // true once the interpreter's API may be used
};

PythonEngine* CreateEngine();
PythonEngine* CurrentEngine();
void FreeEngine() noexcept;

// The full path of the engine's interpreter library: its folder, a "/" unless the folder is
// empty or ends with one, and its file name.
std::string LibraryPath(const PythonEngine& engine);

std::string PythonLibDir(std::string_view baseDir);
// The newest known libpython file present in the base directory's lib folder, else the 3.11 name.
std::string FindPythonLibrary(std::string_view baseDir);

// Checks the library, binds the engine, keeps in sys.path only entries under baseDir, appends
// extraPaths and runs initScript in __main__. Raises "Unable to find Python DLL %s".
void LoadPythonEngine(PythonEngine& engine, const std::string& baseDir, const std::string& initScript,
                      const std::vector<std::string>& extraPaths, std::string libraryName);

// sys.path filtering and extension; exposed for the start-up tests.
void RestrictSysPath(std::string_view baseDir);
void AppendSysPaths(const std::vector<std::string>& extraPaths);

// Runs statements, or evaluates one expression, in the namespace of __main__ (file "<string>").
// A Python error goes through the engine's error check.
void ExecInMain(const std::string& code);
PyRef EvalInMain(const std::string& expression);

}  // namespace rz::py
