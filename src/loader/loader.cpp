// The file Python imports. It maps the OpenSSL copy the whole process must share, then loads the
// core from its own folder and hands over to it.
#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "common/base_dir.h"
#include "common/exception_message.h"
#include "common/exceptions.h"
#include "common/forced_unwind.h"
#include "common/paths.h"
#include "core/core_interface.h"
#include "loader/openssl_loader.h"

namespace {

// A start-up failure before the core runs: the ImportError that tells the importer why (and
// nothing printed besides, so that the message shows once). A path in it may hold bytes that are
// not UTF-8: they show as "\xff", as the core's errors show them, instead of emptying the text.
PyObject* FailStartup(std::string_view message) noexcept {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
  if (!text) return nullptr;  // out of memory: that error stands
  PyErr_SetObject(PyExc_ImportError, text);
  Py_DECREF(text);
  return nullptr;
}

std::string OwnFile() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&FailStartup), &info) || !info.dli_fname) return std::string();
  std::string file = info.dli_fname;
  if (!file.empty() && file.front() != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) file = rz::MakePath({cwd, file});
  }
  return file;
}

PyObject* LoadCore() {
  std::string baseDir = rz::GetBaseDir();
  rz::OpenSslLibraries openSsl = rz::LoadOpenSslLibraries(baseDir);

  std::string moduleFile = OwnFile();
  std::string corePath = rz::MakePath({rz::ExtractFileDir(moduleFile), kRzCoreFileName});
  void* core = dlopen(corePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!core) throw rz::EPelkException(std::string("Unable to load ") + corePath + ": " + dlerror());
  auto init = reinterpret_cast<RzCoreInit>(dlsym(core, kRzCoreInitSymbol));
  if (!init) throw rz::EPelkException("Unable to find " + std::string(kRzCoreInitSymbol) + " in " + corePath);

  RzCoreStartInfo info{kRzCoreInterfaceVersion, baseDir.c_str(), moduleFile.c_str(), openSsl.warning.c_str()};
  return init(&info);
}

// The module object, made by the core in the interpreter that imports the module. The interpreter
// calls this through C: no exception may leave it, whatever its type, but the unwind that ends the
// thread (the core's start-up runs Python code, and the interpreter ends a thread that imports
// while it finalises). That one started in the interpreter's own frames below and passes through
// those above as it does through any: so this is not noexcept.
PyObject* CreateModule(PyObject* /*spec*/, PyModuleDef* /*definition*/) {
  return rz::CatchAllButForcedUnwind(
      []() -> PyObject* {
        try {
          return LoadCore();
        } catch (const std::exception& failure) {
          return FailStartup(rz::MessageOf(failure));
        }
      },
      [] { return FailStartup("Unable to start rizazovuraze: unknown failure"); });
}

// Initialised in two phases, so that the module is made in the interpreter that imports it:
// 3.13 runs the init of a module initialised in one phase with the main interpreter switched in
// for a sub-interpreter's import, where the core could not tell one from the other. The
// interpreter refuses the module itself in an isolated sub-interpreter (3.12 on), and the core
// refuses every other interpreter it does not serve (core/startup.cpp).
PyModuleDef_Slot slots[] = {{Py_mod_create, reinterpret_cast<void*>(&CreateModule)},
                            rz::py::kOneInterpreterOnlySlot,
                            {0, nullptr}};

// No methods, doc or state: the module the core makes has its own. m_size is 0, as two-phase
// initialisation requires.
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "rizazovuraze", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_rizazovuraze(void) {
  return PyModuleDef_Init(&definition);
}
