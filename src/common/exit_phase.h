// The module at process exit: every hook of ours in the order it runs, what each does in a forked
// child, and the mark of the libraries' exit phase at which threads of ours park. This is the one
// place that says why; the loader, the start-up, the interpreter-lock helpers, the peer cache and
// the OpenSSL keep (crypto/openssl_exit.h) point here.
//
// The host's daemon threads go on while the process exits, and one may be inside a lock-free call
// (a download, a server exchange, a login) or be a thread of the peer cache. Exit has two phases:
//
// 1. The interpreter finalises. Python's exit handlers run first and may wait for what such a
//    thread holds (a logging lock, a queue's task): nothing of ours holds a thread back or waits
//    for one. Then the interpreter ends each daemon thread that asks for its lock back, by a
//    forced unwind (common/forced_unwind.h, host/gil.h), which frees the thread's state as it goes.
// 2. The libraries' exit phase: from the end of the finalisation to the process's end, the C
//    library's exit handlers and every library's static destructors and finalisers run (simdjson's
//    implementation objects, GSSAPI's finalisers, the C++ runtime's statics), for as long as the
//    host's own exit work lasts. A thread still inside a lock-free call must not go on into any of
//    those libraries. So the phase is marked at its start (MarkExitPhase), and from then on a
//    thread of ours other than the exiting one that reaches a checkpoint (ParkIfExiting) parks
//    there for good: it blocks, holding no library's lock and no lock an exit hook takes (a lock
//    its own call holds, a server's request lock, stays held: nothing at exit asks for it), and the
//    process ends around it. Nothing waits for it. The checkpoints sit where a thread comes back
//    from a network wait, before it would go on into a library: the transfer engine's callbacks and
//    the return of each transfer, the socket waits of the kept exchange and of the peer cache's
//    threads (and its store's worker when it wakes), the GSSAPI steps, and before a thread takes
//    the interpreter lock back, which in this phase would end it by a forced unwind that runs its
//    destructors and thread-exit work into torn-down libraries.
//
// The hooks, in the order they act:
// - The loader's flag, at the import: when the loader initialises OpenSSL (the module came first),
//   it asks OpenSSL to register no exit handler (OPENSSL_INIT_NO_ATEXIT,
//   loader/openssl_loader.cpp): see crypto/openssl_exit.h.
// - The mark at the interpreter's end: registered by the import with Py_AtExit
//   (host/exit_phase_mark.h), it runs at the very end of the finalisation, before the C library's
//   exit handlers. Needed: a library first used after the import (simdjson's implementation
//   objects are made at the first parse) registers its destructors after any handler of ours, so
//   they run before it.
// - The module's C exit handler, registered by the import (core/startup.cpp): marks the phase too,
//   for a host that calls exit() without finalising, then keeps OpenSSL's state to the end
//   (crypto/openssl_exit.h): a thread that parks, or that the interpreter ended, may still use it.
// - The peer cache's stop at unload (peercache/peer_cache_process.cpp), a static destructor of the
//   core: in the exit phase it leaves the service's threads, which park at their next checkpoint
//   (joining them would wait for ever); outside it (an unload) it stops and joins them.
// - The core's destructor (core/startup.cpp), among the last: deletes the temporary files, wipes
//   the process's random bytes, and forgets the Python objects of the finalised interpreter.
// Our statics that such threads read are never destroyed (NoDestructor) for the same reason.
//
// A forked child has only the thread that forked. Its own exit runs the same hooks: the marks and
// the OpenSSL keep act on its own process, and it has no other thread to park. The peer cache and
// temp files it inherited are the parent's; the child leaves them (see the fork handler).
//
// What is left: a thread that passed its last checkpoint just before the mark and is in CPU work
// then (parsing a reply, writing a file), or one inside a library's own wait (GSSAPI's exchange
// with the KDC) that comes back inside that library, may meet a library torn down before its next
// checkpoint; so may the thread-exit work of a thread the interpreter ended just before the mark.
// The window is that thread's own work, not the host's exit work; closing it would take a wait
// for those threads, which exit must not do. A host that calls exit() without finalising is
// marked only by the C exit handler: the import parses one JSON document before it registers
// that handler, so that simdjson's implementation objects outlive it; a library that makes its
// statics at a later first use still goes before the mark there.
#pragma once

namespace rz {

// Marks the start of the libraries' exit phase, from the thread that exits: the first mark names
// that thread, which never parks. Called again, it does nothing. The mark is never taken back: an
// interpreter a host starts after finalising the first gets no module (core/startup.cpp).
void MarkExitPhase() noexcept;

// Whether the libraries' exit phase has begun.
bool ExitPhaseBegan() noexcept;

// A checkpoint: once the exit phase has begun, any thread but the exiting one parks here for good.
// Call it where the thread holds no lock that an exit hook takes.
void ParkIfExiting() noexcept;

}  // namespace rz
