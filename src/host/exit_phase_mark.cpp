// The libraries' exit phase marked by the interpreter's own last exit step.
#include "host/exit_phase_mark.h"

#include "common/exceptions.h"
#include "common/exit_phase.h"
#include "host/python.h"

namespace rz::py {

void MarkExitPhaseWhenInterpreterEnds() {
  // Called with the interpreter lock held: the import is its own serialisation.
  static bool registered = false;
  if (registered) return;
  if (Py_AtExit(MarkExitPhase) != 0) throw EPelkException("Unable to register the module's exit handler");
  registered = true;
}

}  // namespace rz::py
