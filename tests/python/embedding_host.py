"""A program that embeds the interpreter as an application does, built against an interpreter's own
library: it finalises the interpreter and starts it again, or starts sub-interpreters, between
pieces of Python code. Run as a script with an interpreter, it checks the module built for that
interpreter (the per-interpreter smoke test), and a first import racing the interpreter's exit:
python embedding_host.py BUILD_DIR BASE_DIR."""
import json
import os
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.slowdown import SLOWDOWN  # noqa: E402

# Each argument is Python code run in the current interpreter, or a step: --restart finalises the
# interpreter and starts it again, --sub starts a sub-interpreter (the code after it runs there),
# --end-sub ends it. The exit status counts the pieces of code that raised.
HOST_SOURCE = r"""
#include <Python.h>
#include <stdio.h>
#include <string.h>

/* Starts the interpreter as Py_Initialize() does, named after the interpreter the host was built
   for (PROGRAM_NAME): without a name, the interpreter looks for "python3" on PATH to find its
   standard library, and takes another installation's when that one comes first. The locale is left
   as an application has it, as Py_Initialize() leaves it. */
static void start(void) {
  PyPreConfig preconfig;
  PyPreConfig_InitPythonConfig(&preconfig);
  preconfig.coerce_c_locale = 0;
  preconfig.coerce_c_locale_warn = 0;
  preconfig.utf8_mode = 0;
  PyStatus status = Py_PreInitialize(&preconfig);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.parse_argv = 0;
  config.configure_c_stdio = 0;
  status = PyConfig_SetBytesString(&config, &config.program_name, PROGRAM_NAME);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

int main(int argc, char **argv) {
  int failures = 0;
  start();
  PyThreadState *main_state = PyThreadState_Get(), *sub = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--restart") == 0) {
      if (Py_FinalizeEx() < 0) ++failures;
      start();
      main_state = PyThreadState_Get();
    } else if (strcmp(argv[i], "--sub") == 0) {
      if (!(sub = Py_NewInterpreter())) return 100;
    } else if (strcmp(argv[i], "--end-sub") == 0) {
      Py_EndInterpreter(sub);
      PyThreadState_Swap(main_state);
    } else if (PyRun_SimpleString(argv[i]) != 0) {
      ++failures;
    }
  }
  if (Py_FinalizeEx() < 0) ++failures;
  return failures;
}
"""


def build_host(folder):
    """The host, compiled against the library of the interpreter running this code. Its name starts
    with "python": the suites' sanitizer preload treats it as the interpreter it is."""
    config = sysconfig.get_config_var
    source = Path(folder) / "embedding_host.c"
    source.write_text(HOST_SOURCE)
    host = Path(folder) / "python-embedding-host"
    subprocess.run(["cc", "-o", str(host), str(source), f"-DPROGRAM_NAME={json.dumps(sys.executable)}",
                    f"-I{sysconfig.get_paths()['include']}",
                    f"-L{config('LIBDIR')}", f"-Wl,-rpath,{config('LIBDIR')}",
                    f"-lpython{config('LDVERSION')}"], check=True)
    return host


# Imports the module and prints what came of it, one line: "whole" with a call's result, or what the
# module lacks, or the ImportError's text.
TRY_IMPORT = """
import sys
sys.path.insert(0, {build!r})
try:
    import rizazovuraze as r
except ImportError as error:
    print("ImportError:", error, flush=True)
else:
    import pyldap
    lacking = [name for module, name in ((pyldap, "PyLdapClient"), (pyldap, "PyLdapUser"),
                                         (r.openidconnect, "OpenIdConnectClient"),
                                         (r.pelkmemcache, "PelkMemcacheClient")) if not hasattr(module, name)]
    print("lacks " + " ".join(lacking) if lacking else "whole", r.pelkjsonloads("[1]"), flush=True)
"""

WHOLE = "whole [1]"
RESTARTED = ("ImportError: rizazovuraze cannot be imported into an interpreter started after the one that "
             "imported it was finalised: it serves the first interpreter of the process only")
IN_SUB_INTERPRETER = ("ImportError: rizazovuraze cannot be imported into a sub-interpreter: it serves the main "
                      "interpreter only")

# Run in the main interpreter after a sub-interpreter's import was refused (after "import sys;
# path_before = list(sys.path)"): that import touched neither its sys.path nor its sys.modules.
CHECK_MAIN_UNTOUCHED = """
names = [name for name in ("rizazovuraze", "pyldap", "openidconnect", "pelkmemcache") if name in sys.modules]
print("main untouched" if sys.path == path_before and not names else f"main: sys.path {sys.path}, modules {names}",
      flush=True)
"""

# The host's steps, with the lines the imports print. The module serves the first interpreter that
# imports it, in full, and no other: one started after a finalisation, or a sub-interpreter, is
# refused at every try, whichever came first.
SCENARIOS = {
    "restarted": (["{try}", "--restart", "{try}", "{try}"], [WHOLE, RESTARTED, RESTARTED]),
    # The process ends by exit() while the second interpreter runs: the module's own exit work
    # meets a live interpreter that is not the one its objects belong to.
    "restarted, then exit() unfinalised": (["{try}", "--restart", "{try}", "import ctypes; ctypes.CDLL(None).exit(0)"],
                                           [WHOLE, RESTARTED]),
    "sub-interpreter after the main one": (
        ["{try}", "--sub", "{try}", "{try}", "--end-sub", "{try}", "del sys.modules['rizazovuraze']", "{try}"],
        [WHOLE, IN_SUB_INTERPRETER, IN_SUB_INTERPRETER, WHOLE, WHOLE]),
    "sub-interpreter first": (["import sys; path_before = list(sys.path)", "--sub", "{try}", "{try}", "--end-sub",
                               CHECK_MAIN_UNTOUCHED, "{try}"],
                              [IN_SUB_INTERPRETER, IN_SUB_INTERPRETER, "main untouched", WHOLE]),
}


# A daemon thread imports the module for the first time while the main thread returns: the
# interpreter, finalising, ends that thread by a forced unwind inside the module's start-up, which
# runs Python code. The unwind must pass through start-up to the thread's end and the process exit
# cleanly; it aborted ("exception not rethrown") or crashed it, about one run in three.
IMPORT_RACING_EXIT = """
import sys, threading
sys.path.insert(0, {build!r})

def load():
    import rizazovuraze

threading.Thread(target=load, daemon=True).start()
"""


def check_import_racing_exit(build, base, runs=30, timeout=120 * SLOWDOWN):
    """Runs IMPORT_RACING_EXIT `runs` times with this interpreter, and raises AssertionError at the
    first run that does not exit with status 0."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("PELK", "PYTHON"))}
    environment["PELKBASEDIR"] = str(base)
    for run in range(runs):
        result = subprocess.run([sys.executable, "-c", IMPORT_RACING_EXIT.format(build=str(build))], env=environment,
                                capture_output=True, text=True, timeout=timeout)
        assert result.returncode == 0, f"run {run + 1}: exit {result.returncode}\nstderr:\n{result.stderr[-3000:]}"


def host_command(host, steps, build, base):
    """The command line and environment that run the host's steps ("{try}" is TRY_IMPORT) with the
    module of `build` and the base directory `base`."""
    arguments = [TRY_IMPORT.format(build=str(build)) if step == "{try}" else textwrap.dedent(step) for step in steps]
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("PELK", "PYTHON"))}
    environment["PELKBASEDIR"] = str(base)
    return [str(host), *arguments], environment


def run_host(host, steps, build, base, timeout=120 * SLOWDOWN):
    """Runs the host's steps (see host_command); the finished process."""
    command, environment = host_command(host, steps, build, base)
    return subprocess.run(command, env=environment, capture_output=True, text=True, timeout=timeout)


def check_scenario(host, name, build, base, timeout=120 * SLOWDOWN):
    """Runs a scenario of SCENARIOS and raises AssertionError when it does not end as it says."""
    steps, expected = SCENARIOS[name]
    result = run_host(host, steps, build, base, timeout)
    assert result.returncode == 0 and result.stdout.splitlines() == expected, (
        f"{name}: exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr[-3000:]}")


if __name__ == "__main__":
    build_dir, base_dir = sys.argv[1:3]
    # The host runs the interpreter it was built for whatever PATH holds: here, as in a shell without
    # pyenv's set-up, the system's folders (and their python3) come first.
    os.environ["PATH"] = os.pathsep.join(["/usr/bin", "/bin", os.environ.get("PATH", "")])
    host = build_host(build_dir)
    for scenario in SCENARIOS:
        check_scenario(host, scenario, build_dir, base_dir)
    print("embedded:", ", ".join(SCENARIOS))
    check_import_racing_exit(build_dir, base_dir)
    print("a first import racing exit ends cleanly")
