// The base directory and the agent ini file name, as the module's Python code reads and sets them.
#include "common/base_dir.h"
#include "common/paths.h"
#include "common/settings/settings.h"
#include "host/args.h"
#include "host/signature.h"
#include "module/main_functions.h"
#include "module/results.h"

namespace rz::module {
namespace {

using SetBaseDirSignature = py::Signature<"s", "set_pelk_base_dir(adir: str)">;
// The doc string keeps the parameter name of set_pelk_base_dir.
using SetConfigSignature = py::NamedSignature<"|s", "set_pelk_configfilename(config_filename: str)",
                                              "set_pelk_configfilename(adir: str)">;

// Returns the directory that GetBaseDir reports, as a Python str; the lambda runs inside
// py::Guarded, and its PyObject result is what Python receives.
PyObject* GetPelkBaseDirFunction(PyObject*, PyObject*, PyObject*) {
  return py::Guarded([] { return StrResult(GetBaseDir()); });
}

// Format "s" makes adir required, so dir points at text once ParseArgs returns. Empty text and a
// missing directory each raise EPelkException before SetAgentBaseDir runs, so this function stores
// only a non-empty, existing directory.
PyObject* SetPelkBaseDirFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"adir", nullptr};
    const char* dir = nullptr;
    py::ParseArgs(args, kwargs, SetBaseDirSignature::Format(), keywords, &dir);
    if (!*dir) throw EPelkException("ADir can not be empty");
    if (!DirectoryExists(dir)) throw EPelkException("ADir does not exist");
    SetAgentBaseDir(dir);
    return NoneResult();
  });
}

// Returns the current default ini file name, which set_pelk_configfilename also uses as its
// default argument.
PyObject* GetPelkConfigFileNameFunction(PyObject*, PyObject*, PyObject*) {
  return py::Guarded([] { return StrResult(DefaultIniFileNameValue()); });
}

// Format "|s" makes config_filename optional. fileName starts out pointing into current's buffer,
// so a call with no argument checks and reloads the file already named; current must stay alive
// until the name is copied.
PyObject* SetPelkConfigFileNameFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"config_filename", nullptr};
    std::string current = DefaultIniFileNameValue();
    const char* fileName = current.c_str();
    py::ParseArgs(args, kwargs, SetConfigSignature::Format(), keywords, &fileName);
    std::string name = fileName;
    if (!FileExists(name)) throw EPelkException("config_filename does not exist");
    // The name is stored first. The global settings are then reset to their defaults and read
    // again from the file's "global" section, so a key missing from the new file does not keep a
    // value loaded from the previous one. The name that was loaded is returned.
    SetDefaultIniFileName(name);
    ChangeGlobalSettings([&](PelkSettings& settings) {
      settings.LoadDefaults();
      settings.LoadFromIni(name, "global");
    });
    return StrResult(name);
  });
}

}  // namespace

// The getters take no arguments and ignore what they are passed; the setters parse keywords, so
// every entry here is registered with WithKeywords.
const py::MethodEntry kGetPelkBaseDirEntry =
    py::WithKeywords("get_pelk_base_dir", GetPelkBaseDirFunction, "get_pelk_base_dir()-> str");
const py::MethodEntry kSetPelkBaseDirEntry =
    py::WithKeywords("set_pelk_base_dir", SetPelkBaseDirFunction, SetBaseDirSignature::Doc());
const py::MethodEntry kGetPelkConfigfilenameEntry =
    py::WithKeywords("get_pelk_configfilename", GetPelkConfigFileNameFunction, "get_pelk_configfilename()-> str");
const py::MethodEntry kSetPelkConfigfilenameEntry =
    py::WithKeywords("set_pelk_configfilename", SetPelkConfigFileNameFunction, SetConfigSignature::Doc());

}  // namespace rz::module
