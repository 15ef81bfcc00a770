// The end of the interpreter's finalisation, where the libraries' exit phase begins.
#pragma once

namespace rz::py {

// Has the interpreter mark the libraries' exit phase (common/exit_phase.h) at the very end of its
// finalisation (Py_AtExit), before the C library's exit handlers run. Once per process: the module
// serves one interpreter (core/startup.cpp).
void MarkExitPhaseWhenInterpreterEnds();

}  // namespace rz::py
