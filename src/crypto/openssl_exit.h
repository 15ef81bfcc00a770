// OpenSSL's process-wide state at process exit: kept to the end. The module's exit as a whole, hook
// by hook, is told in common/exit_phase.h; this is the part about OpenSSL.
//
// While the C library's exit handlers run, threads of the host may still be in OpenSSL: one inside
// a lock-free call that has not reached a checkpoint yet, and one that the interpreter ended, which
// frees its OpenSSL thread state as it goes. OpenSSL's own exit handler (OPENSSL_cleanup) would
// free the locks and tables they use, so it must free nothing; the process's memory goes with it.
//
// - When the loader initialises OpenSSL (the module came first), it asks OpenSSL to register no
//   exit handler (OPENSSL_INIT_NO_ATEXIT, loader/openssl_loader.cpp). Needed: OpenSSL is first
//   used after the import, so a handler it registered then would run before ours below.
// - When a host initialised OpenSSL first (Python's ssl), its exit handler is already registered
//   and cannot be withdrawn: KeepOpenSslStateAtExit, run by the module's C exit handler, which the
//   import registers and so runs before it, makes it free nothing.
#pragma once

namespace rz::crypto {

// Makes OpenSSL's cleanup, and so its own exit handler, free nothing: OpenSSL offers no way to
// take back the exit handler it registered, only a guard that makes a second cleanup do nothing.
// The cleanup is entered here and left from the first of its stop handlers, which runs once that
// guard is set and before anything is freed. OpenSSL then counts itself stopped, and a call that
// would initialise it fails: only an exit handler calls this.
void KeepOpenSslStateAtExit() noexcept;

}  // namespace rz::crypto
