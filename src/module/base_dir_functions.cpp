// The base directory and the agent ini file name, as the module's Python code reads and sets them.
#include "common/base_dir.h"
#include "common/paths.h"
#include "common/settings.h"
#include "host/errors.h"
#include "module/families.h"

namespace rz::module {
namespace {

PyObject* GetPelkBaseDirFunction(PyObject*, PyObject*, PyObject*) {
  return py::Guarded([] { return py::StrFromUtf8(GetBaseDir()).release(); });
}

PyObject* SetPelkBaseDirFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"adir", nullptr};
    const char* dir = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:set_pelk_base_dir(adir: str)", const_cast<char**>(keywords),
                                     &dir))
      return nullptr;
    if (!*dir) throw EPelkException("ADir can not be empty");
    if (!DirectoryExists(dir)) throw EPelkException("ADir does not exist");
    SetAgentBaseDir(dir);
    Py_RETURN_NONE;
  });
}

PyObject* GetPelkConfigFileNameFunction(PyObject*, PyObject*, PyObject*) {
  return py::Guarded([] { return py::StrFromUtf8(DefaultIniFileNameValue()).release(); });
}

PyObject* SetPelkConfigFileNameFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&]() -> PyObject* {
    static const char* keywords[] = {"config_filename", nullptr};
    std::string current = DefaultIniFileNameValue();
    const char* fileName = current.c_str();
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|s:set_pelk_configfilename(config_filename: str)",
                                     const_cast<char**>(keywords), &fileName))
      return nullptr;
    std::string name = fileName;
    if (!FileExists(name)) throw EPelkException("config_filename does not exist");
    SetDefaultIniFileName(name);
    PelkSettings& settings = GetGlobalSettings();
    settings.LoadDefaults();
    settings.LoadFromIni(name, "global");
    return py::StrFromUtf8(name).release();
  });
}

}  // namespace

FunctionFamily BaseDirFunctions() {
  static const MainFunction table[] = {
      {54, py::WithKeywords("get_pelk_base_dir", GetPelkBaseDirFunction, "get_pelk_base_dir()-> str")},
      {55, py::WithKeywords("set_pelk_base_dir", SetPelkBaseDirFunction, "set_pelk_base_dir(adir: str)")},
      {56, py::WithKeywords("get_pelk_configfilename", GetPelkConfigFileNameFunction, "get_pelk_configfilename()-> str")},
      {57, py::WithKeywords("set_pelk_configfilename", SetPelkConfigFileNameFunction,
                            "set_pelk_configfilename(adir: str)")},
  };
  return table;
}

}  // namespace rz::module
