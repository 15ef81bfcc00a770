// Start-up and shutdown of the module: the load-time log set-up, the import entry that assembles
// the main module and its submodules, and the unload block.
#include <array>
#include <cstdlib>
#include <string>

#include "common/cmdline.h"
#include "common/exit_phase.h"
#include "common/forced_unwind.h"
#include "common/fork_safety.h"
#include "common/log/log.h"
#include "common/paths.h"
#include "common/values/json_doc.h"
#include "common/random_text.h"
#include "common/temp_files.h"
#include "core/core_interface.h"
#include "crypto/openssl_exit.h"
#include "host/common_functions.h"
#include "host/engine.h"
#include "host/errors.h"
#include "host/exit_phase_mark.h"
#include "host/module_builder.h"
#include "host/py_datetime.h"
#include "kerberos/gssapi_library.h"
#include "module/main_module.h"
#include "module/submodules.h"
#include "pyldap/pyldap_module.h"

namespace rz {
namespace {

// The value of "--loglevel" / "-l", read when the library loads.
std::string& LogLevelText() {
  static constinit ForkSafeLazy<std::string> text;
  return text.Get();
}

LogLevels LevelsForOption(const std::string& option) {
  if (option == "debug") return LogLevels::AllBut({LogLevel::None, LogLevel::Exception, LogLevel::ExceptionOS});
  if (option == "info") return {LogLevel::Error, LogLevel::LastError, LogLevel::StackTrace};
  return {LogLevel::Error, LogLevel::LastError, LogLevel::Exception, LogLevel::ExceptionOS, LogLevel::DDDError};
}

void SetupLogLevel() {
  const std::string& option = LogLevelText();
  if (option.empty()) return;
  LogFamily& family = LogFamily::Default();
  family.SetLevels(LevelsForOption(option));
  SetConsoleMode(true);
  family.SetDestinationFolder(SystemLogFolder());
}

__attribute__((constructor)) void LibraryMain() {
  LogLevelText() = GetCmdParam("loglevel", "l", "");
  ProcessRandomBytes();  // drawn at load, as the secrets held later expect
  SetupLogLevel();
  if (LogFamily::Default().Enabled(LogLevel::Debug)) Log(LogLevel::Debug, "Initialization");
}

// Set by an import that succeeded: only then is there anything for the unload block to free.
// A failed import frees what it made before it returns, while the interpreter still runs.
bool& ModuleStarted() {
  static bool started = false;
  return started;
}

// The Python side of start-up: the module wrappers and the engine. Nothing is built here.
void ReleasePythonState() noexcept {
  // At exit the interpreter has normally finalised: the builders then forget their objects
  // instead of releasing them into a dead interpreter.
  py::ReleaseBuiltModules();
  py::FreeEngine();
}

__attribute__((destructor)) void LibraryFinalization() {
  if (!ModuleStarted()) return;
  if (LogFamily::Default().Enabled(LogLevel::Debug)) Log(LogLevel::Debug, "Finalization");
  DeleteTempFiles();
  WipeProcessRandomBytes();
  ReleasePythonState();
  LogLevelText().clear();
}

// The module's C exit handler: marks the libraries' exit phase (for a host that exits without
// finalising the interpreter), then keeps OpenSSL's state to the end. Why: common/exit_phase.h.
void AtProcessExit() noexcept {
  MarkExitPhase();
  crypto::KeepOpenSslStateAtExit();
}

// The module serves one interpreter for the life of the process: the first that imports it. Its
// Python objects (modules, types, cached values) belong to that interpreter, and so do the threads
// its lock-free calls leave parked once that interpreter has finalised, some holding a lock of
// ours (common/exit_phase.h). So an interpreter started after it was finalised, or a
// sub-interpreter, gets this refusal, the same at every try; the module is never handed to it.
// The loader asks the core at every import that does not find the module in sys.modules, in the
// importing interpreter (it is initialised in two phases, loader/loader.cpp), so a sub-interpreter
// never gets a copy of the first one's module. The refusal comes first: it touches no
// interpreter's state.
std::string RefusalForThisInterpreter() {
  if (ExitPhaseBegan())
    return "rizazovuraze cannot be imported into an interpreter started after the one that imported it was "
           "finalised: it serves the first interpreter of the process only";
  if (!py::IsMainInterpreter())
    return "rizazovuraze cannot be imported into a sub-interpreter: it serves the main interpreter only";
  return std::string();
}

// The submodules, each an attribute of the main module and an entry of sys.modules of its own.
std::array<py::ModuleBuilder*, 3> LiveSubmodules() {
  return {&pyldap::RegisterPyLdapModule(true), &module::CreateOpenIdConnectModule(true),
          &module::CreatePelkMemcacheModule(true)};
}

PyObject* InitializeMainModule(const RzCoreStartInfo& info) {
  // Imported again into the same interpreter (after its entry was taken out of sys.modules): the
  // same module, and the submodules' entries back where they were taken out too.
  if (ModuleStarted()) {
    for (py::ModuleBuilder* submodule : LiveSubmodules()) submodule->MakeLive();
    return py::NewRef(module::CreateMainPythonModule(false).Module());
  }

  const std::string baseDir = info.baseDir ? info.baseDir : "";
  if (info.openSslWarning && *info.openSslWarning) Log(LogLevel::Warning, info.openSslWarning);

  kerberos::SetGssapiLibraryPath(MakePath({baseDir, "lib", "libgssapi_krb5.so"}));

  py::PythonEngine& engine = *py::CreateEngine();
  engine.setsArgv = false;
  // What the module imports, it imports here, before sys.path is restricted: a call that imported
  // would race the interpreter's finalisation at exit (scripts/check-imports.py keeps the rule).
  py::FollowInterpreterExit();
  py::ImportDateTimeTypes();
  py::LoadPythonEngine(engine, baseDir, "import sys", {}, "");
  // simdjson makes its implementation objects at the first parse and registers their destructors
  // then: made now, they are destroyed after the handler below has marked the exit phase.
  JsonDoc::Parse("{}");
  // Registered by the import, after the exit handler of an OpenSSL that a host initialised first,
  // so run before it: see common/exit_phase.h.
  if (std::atexit(AtProcessExit) != 0) throw EPelkException("Unable to register the module's exit handler");

  py::ModuleBuilder& main = module::CreateMainPythonModule(false);
  py::AddCommonModuleMethods(main);
  main.MakeLive();
  main.SetAttribute("__version__", module::kModuleVersion);
  for (py::ModuleBuilder* submodule : LiveSubmodules()) main.SetAttribute(submodule->Name().c_str(), submodule->Module());
  main.SetAttribute("__file__", info.moduleFile ? info.moduleFile : "");
  ModuleStarted() = true;
  return py::NewRef(main.Module());
}

}  // namespace
}  // namespace rz

// Not noexcept: start-up runs Python code, and a thread that imports the module while the
// interpreter finalises is ended inside it by the forced unwind, which passes on through the
// loader and the interpreter's import frames to the thread's end (common/forced_unwind.h). Such a
// thread no longer holds the interpreter: nothing of this import is released then.
extern "C" __attribute__((visibility("default"))) PyObject* rizazovuraze_core_init(const RzCoreStartInfo* info) {
  using namespace rz;
  return CatchAllButForcedUnwind(
      [info]() -> PyObject* {
        if (!info || info->version != kRzCoreInterfaceVersion)
          throw EPelkException("librizazovuraze-core.so does not match the loader");
        if (std::string refusal = RefusalForThisInterpreter(); !refusal.empty()) {
          // Before anything of this import is made, and without the release below: what the
          // module holds belongs to the first interpreter, and must not be dropped into this one.
          py::SetPythonError(PyExc_ImportError, refusal);
          return nullptr;
        }
        return InitializeMainModule(*info);
      },
      []() -> PyObject* {
        // The importer learns why from the ImportError alone: the message is not printed as well.
        py::SetPythonErrorFromCurrentException(PyExc_ImportError);
        ReleasePythonState();  // now, with the interpreter alive: nothing of this import runs at exit
        return nullptr;
      });
}
