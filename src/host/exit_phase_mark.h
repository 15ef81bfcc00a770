// The interpreter's exit as the libraries see it: its finalisation, and its end, where the
// libraries' exit phase begins.
#pragma once

namespace rz::py {

// Has the interpreter mark the start of its exit (common/exit_phase.h, phase 1) once it has joined
// its non-daemon threads, before its exit handlers (threading._shutdown, wrapped), and the
// libraries' exit phase at the very end of its finalisation (Py_AtExit), before the C library's
// exit handlers run; tells the libraries how to see that the finalisation has begun
// (SetHostFinalisingTest). Once per process: the module serves one interpreter
// (core/startup.cpp). Imports threading when no one has yet: call it before sys.path is
// restricted.
void FollowInterpreterExit();

}  // namespace rz::py
