// The exit gate closes as the interpreter exits.
#pragma once

namespace rz::py {

// Registers the closing with the interpreter's atexit, which runs while the host's daemon threads
// still run, and before the exit handlers of the C library, OpenSSL's among them. Called once, by
// the import, with the lock held.
void CloseExitGateAtExit();

}  // namespace rz::py
