// The interpreter's exit as the libraries see it: its finalisation, and its end, where the
// libraries' exit phase begins.
#pragma once

namespace rz::py {

// Has the interpreter mark the libraries' exit phase (common/exit_phase.h) at the very end of its
// finalisation (Py_AtExit), before the C library's exit handlers run, and tells the libraries how
// to see that the finalisation has begun (SetHostFinalisingTest). Once per process: the module
// serves one interpreter (core/startup.cpp).
void FollowInterpreterExit();

}  // namespace rz::py
