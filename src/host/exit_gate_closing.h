// When the exit gate closes: as the interpreter exits, and again as the process does.
#pragma once

namespace rz::py {

// Registers the closing with the interpreter's atexit (which runs while the host's daemon threads
// still run, and before the exit handlers of the C library, OpenSSL's among them), and with the
// C library's own, for a host that ends the process without finalising the interpreter. Called
// once, by the import, with the lock held.
void CloseExitGateAtExit();

}  // namespace rz::py
