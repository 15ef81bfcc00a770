// The libraries' exit phase marked by the interpreter's own last exit step.
#include "host/exit_phase_mark.h"

#include "common/exceptions.h"
#include "common/exit_phase.h"
#include "host/python.h"

namespace rz::py {
namespace {

// Read and written with the interpreter lock held (the import), or at the finalisation's end.
bool registered = false;

void AtInterpreterEnd() {
  registered = false;  // the finalisation has dropped the registration
  MarkExitPhase();
}

}  // namespace

void MarkExitPhaseWhenInterpreterEnds() {
  ReopenAfterExitPhase();
  if (registered) return;
  if (Py_AtExit(AtInterpreterEnd) != 0) throw EPelkException("Unable to register the module's exit handler");
  registered = true;
}

}  // namespace rz::py
