#!/usr/bin/env python3
"""Fails when src/ imports a module, or reaches one, anywhere but the module's start-up.

A thread inside an import when the interpreter finalises waits in the import machinery's module
lock, whose semaphore the finalisation frees under it: the process crashes at exit. So the
module's own imports and lookups of Python objects happen once, at start-up, on the importing
thread (core/startup.cpp), and no call imports later, on any thread.

Every way to a module, its attributes or code that may import goes through one of the calls of
REACHES: a line of src/ that holds one (comments and strings aside) fails unless it lies in a
function of START_UP, or of ALLOWED with the reason it is sound. A function of START_UP is called
only from core/startup.cpp or from another function of START_UP (its declaration and definition
aside). An entry of either list that names a function no longer defined in its file fails too.

The interpreter's own error prints are refused everywhere, start-up included (PRINTS): they import
(traceback from 3.13 on; io for every source line they show, in every version) and end the process
for a SystemExit, from whatever thread prints it, where the main thread may be joining that thread
(a hang) or an ordinary call's caller waits for its exception. A Python error reaches the call's
caller, or host/errors.cpp's ReportPendingError writes it (ReportUncaughtError hands it to
the host's own sys.excepthook first)."""
import pathlib
import re
import sys

from source_scan import masked, report, sources

REACHES = re.compile(
    r"\b(?:_?PyImport_\w+|PyDateTime_IMPORT|PyCapsule_Import|PySys_GetObject|_PySys_GetAttr\w*"
    r"|PyEval_Get(?:Builtins|Globals|Locals)|PyRun_\w+|Py_CompileString\w*|PyEval_EvalCode\w*)\b")
PRINTS = re.compile(r"\b(?:_?PyErr_(?:Print|PrintEx|Display|WriteUnraisable)\w*|PyTraceBack_Print)\b")

# (file under src/, function): called at start-up only, as the check makes sure.
START_UP = [
    ("host/exit_phase_mark.cpp", "FollowInterpreterExit"),
    ("host/exit_phase_mark.cpp", "MarkExitOnceThreadsAreJoined"),
    ("host/py_datetime.cpp", "ImportDateTimeTypes"),
    ("host/engine.cpp", "LoadPythonEngine"),
    ("host/engine.cpp", "RestrictSysPath"),
    ("host/engine.cpp", "AppendSysPaths"),
    ("host/engine.cpp", "SysPath"),
]

# (file under src/, function, why it is sound outside the start-up)
ALLOWED = [
    ("host/module_builder.cpp", "ModuleBuilder::MakeLive",
     "puts the module's own objects into sys.modules, as an import of it does; it looks up no other entry"),
    ("host/engine.cpp", "MainNamespace",
     "finds __main__ in sys.modules, where the interpreter keeps it from its start: nothing is imported"),
    ("host/engine.cpp", "ExecInMain",
     "runs the start-up's \"import sys\" and sys_path's own: sys is in sys.modules from the interpreter's "
     "start, so the import finds it there and takes no import lock"),
    ("host/errors.cpp", "WriteReport",
     "reads sys.stderr from the interpreter's own sys, where it has been since the interpreter's start: "
     "nothing is imported"),
    ("host/errors.cpp", "HostExceptHook",
     "reads sys.excepthook and sys.__excepthook__ from the interpreter's own sys: nothing is imported"),
    ("host/engine.cpp", "EvalInMain",
     "sys_argv and sys_path evaluate \"sys.argv\" and \"sys.path\", the attributes of the interpreter's "
     "own sys, bound in __main__ at start-up"),
]

# The head of a function's body: its (qualified) name and parameters, then only qualifiers.
FUNCTION_HEAD = re.compile(r"((?:\w+::)*~?\w+)\s*\((?:[^()]|\((?:[^()]|\([^()]*\))*\))*\)"
                           r"(?:\s|\bconst\b|\bnoexcept\b|\boverride\b|\bfinal\b|->\s*[\w:<>*&\s]+)*$")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "sizeof", "return", "alignas", "decltype", "__attribute__"}
# Words before a name that make its use a call, not a declaration or definition.
BEFORE_A_CALL = {"return", "co_return", "else", "throw", "case", "do"}


def function_bodies(code):
    """(name, start, end) of each function body of `code`, lambdas and blocks inside it included."""
    bodies, stack = [], []
    head_start = 0
    for at, char in enumerate(code):
        if char == "{":
            head = code[head_start:at]
            match = FUNCTION_HEAD.search(head)
            name = match.group(1) if match and match.group(1) not in NOT_FUNCTIONS else None
            # A lambda's parameters follow `]`, not a name.
            if match and code[:head_start + match.start()].rstrip().endswith("]"):
                name = None
            stack.append((name, at))
            head_start = at + 1
        elif char == "}":
            if stack:
                name, opened = stack.pop()
                if name:
                    bodies.append((name, opened, at))
            head_start = at + 1
        elif char == ";":
            head_start = at + 1
    return bodies


def enclosing(bodies, offset):
    """The outermost function whose body holds `offset`, or None."""
    holding = [body for body in bodies if body[1] < offset < body[2]]
    return min(holding, key=lambda body: body[1])[0] if holding else None


def same_function(found, listed):
    """Whether the function `found` (as written at its definition) is the `listed` one."""
    return found == listed or found.endswith("::" + listed)


def is_call(code, start):
    """Whether the name at `start` is called there, not declared or defined."""
    before = re.search(r"((?:\w+\s*::\s*)*)$", code[:start])
    head = code[:start - len(before.group(1))].rstrip()
    word = re.search(r"(\w+)$", head)
    if word:
        return word.group(1) in BEFORE_A_CALL
    return not head.endswith(("*", "&", ">", "~"))


def main(root):
    files = {relative: (text, masked(text)) for relative, text in sources(root)}
    bodies = {name: function_bodies(code) for name, (_, code) in files.items()}

    problems = []
    for relative, names in (("START_UP", [(f, n) for f, n in START_UP]), ("ALLOWED", [(f, n) for f, n, _ in ALLOWED])):
        for file, function in names:
            if not any(same_function(name, function) for name, _, _ in bodies.get(file, [])):
                problems.append(f"{relative}: {function} of {file} is gone: update scripts/check-imports.py")

    for relative, (text, code) in files.items():
        lines = text.splitlines()
        for match in REACHES.finditer(code):
            function = enclosing(bodies[relative], match.start())
            listed = [n for f, n in START_UP if f == relative] + [n for f, n, _ in ALLOWED if f == relative]
            if function and any(same_function(function, name) for name in listed):
                continue
            line = code.count("\n", 0, match.start()) + 1
            problems.append(f"{relative}:{line}: {lines[line - 1].strip()}\n"
                            f"    {match.group(0)} outside the module's start-up: a call must not import or look up "
                            "a module; do it once at start-up (core/startup.cpp) and keep what it finds")

        for match in PRINTS.finditer(code):
            line = code.count("\n", 0, match.start()) + 1
            problems.append(f"{relative}:{line}: {lines[line - 1].strip()}\n"
                            f"    {match.group(0)} imports, and ends the process for a SystemExit: let the error "
                            "reach the caller, or write it with ReportPendingError (host/errors.h)")

        # The functions of START_UP are called from the start-up only.
        for file, function in START_UP:
            short = function.split("::")[-1]
            for use in re.finditer(r"\b" + re.escape(short) + r"\s*\(", code):
                if relative == "core/startup.cpp" or not is_call(code, use.start()):
                    continue
                caller = enclosing(bodies[relative], use.start())
                if caller and any(same_function(caller, name) for f, name in START_UP if f == relative):
                    continue
                line = code.count("\n", 0, use.start()) + 1
                problems.append(f"{relative}:{line}: {lines[line - 1].strip()}\n"
                                f"    calls {function} ({file}), which imports at start-up only, from outside it")

    return report("imports", problems)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent))
