// The module at process exit: OpenSSL's process-wide state is kept to the end. This is the one
// place that says why; the loader, the start-up and the interpreter-lock helpers point here.
//
// The host's daemon threads go on while the process exits: one may be inside a lock-free call (a
// download, a server exchange) in OpenSSL, and the interpreter ends each one that asks for its
// lock back (a forced unwind, see host/gil.h), which frees its OpenSSL thread state as it goes. Both
// happen at any moment up to the process's end, the C library's exit handlers included. OpenSSL's
// own exit handler (OPENSSL_cleanup) would free the locks and tables they use, so it must free
// nothing; the process's memory goes with it. Nothing of ours stops or waits for those threads: a
// thread held back keeps what the host's exit handlers may wait for (a logging lock, a queue's
// task), and a wait would hold exit. Our statics that such threads read are never destroyed
// (NoDestructor) for the same reason.
//
// - When the loader initialises OpenSSL (the module came first), it asks OpenSSL to register no
//   exit handler (OPENSSL_INIT_NO_ATEXIT, loader/openssl_loader.cpp). Needed: OpenSSL is first
//   used after the import, so a handler it registered then would run before ours below.
// - When a host initialised OpenSSL first (Python's ssl), its exit handler is already registered
//   and cannot be withdrawn: KeepOpenSslStateAtExit, registered by the import, so run before it,
//   makes it free nothing.
// - fork() needs nothing: nothing at exit waits for other threads.
#pragma once

namespace rz::crypto {

// Makes OpenSSL's cleanup, and so its own exit handler, free nothing: OpenSSL offers no way to
// take back the exit handler it registered, only a guard that makes a second cleanup do nothing.
// The cleanup is entered here and left from the first of its stop handlers, which runs once that
// guard is set and before anything is freed. OpenSSL then counts itself stopped, and a call that
// would initialise it fails: only an exit handler calls this.
void KeepOpenSslStateAtExit() noexcept;

}  // namespace rz::crypto
