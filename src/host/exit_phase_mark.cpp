// The interpreter's finalisation and end, told to the libraries' exit phase.
#include "host/exit_phase_mark.h"

#include "common/exceptions.h"
#include "common/exit_phase.h"
#include "host/gil.h"
#include "host/python.h"

namespace rz::py {

void FollowInterpreterExit() {
  // Called with the interpreter lock held: the import is its own serialisation.
  static bool registered = false;
  if (registered) return;
  if (Py_AtExit(MarkExitPhase) != 0) throw EPelkException("Unable to register the module's exit handler");
  SetHostFinalisingTest(&detail::InterpreterFinalising);
  registered = true;
}

}  // namespace rz::py
