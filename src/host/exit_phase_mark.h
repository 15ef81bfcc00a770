// The end of the interpreter's finalisation, where the libraries' exit phase begins.
#pragma once

namespace rz::py {

// Has the interpreter mark the libraries' exit phase (common/exit_phase.h) at the very end of its
// finalisation (Py_AtExit), before the C library's exit handlers run: once per interpreter, since
// the finalisation forgets what was registered with it. A mark left by an interpreter that a host
// finalised before is taken back.
void MarkExitPhaseWhenInterpreterEnds();

}  // namespace rz::py
