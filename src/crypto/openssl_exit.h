// OpenSSL's process-wide state at exit: left in place, as the process's memory goes with it.
#pragma once

namespace rz::crypto {

// Makes OpenSSL's own exit handler (registered when a host such as Python's ssl initialised
// OpenSSL before us) free nothing. That handler assumes that no other thread is left: a daemon
// thread the interpreter ends at exit frees its OpenSSL thread state as it goes, at any moment,
// and would race it. Run from an exit handler that runs before OpenSSL's; the exiting thread may
// use OpenSSL no more after it.
void KeepOpenSslStateAtExit() noexcept;

}  // namespace rz::crypto
