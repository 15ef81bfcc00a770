// The module at process exit: every hook of ours in the order it runs, what each does in a forked
// child, and the mark of the libraries' exit phase at which threads of ours park. This is the one
// place that says why; the loader, the start-up, the interpreter-lock helpers, the peer cache and
// the OpenSSL keep (crypto/openssl_exit.h) point here.
//
// The host's daemon threads go on while the process exits, and one may be inside a lock-free call
// (a download, a server exchange, a login) or be a thread of the peer cache. Exit has two phases:
//
// 1. The interpreter finalises. It first joins its non-daemon threads, which go on as usual until
//    they end; from then on (the mark of phase 1, below) Python's exit handlers run (atexit's,
//    logging's shutdown among them) and may wait for what such a thread holds (a logging lock, a
//    queue's task), or join daemon threads of their own (3.8's thread pools): every thread still
//    runs meanwhile, and nothing of ours holds one back, nor waits for one longer than the waiting
//    call's own time-out (nor at all once the interpreter finalises, below). Then the interpreter
//    would end each daemon thread that asks for its lock back, by a forced unwind
//    (common/forced_unwind.h) that runs the thread's destructors and thread-exit work wherever the
//    process has got to by then. A thread of ours parks instead, before it asks
//    (host/gil.h): the forced unwind is left to a thread that asked in the instant the
//    finalisation began. Python code still runs on the finalising thread meanwhile (a __del__, a
//    collection, a weakref callback, module teardown) and may call the module. A thread parks only
//    where it asks for the interpreter lock back, after a lock-free step or for a callback, and no
//    lock of ours is held there. But a daemon thread may be inside a lock-free step that holds one
//    of our locks across its network wait (the local service's token exchange,
//    server/local_service.cpp): it lets go only when its wait ends, for as long as the peer keeps
//    it. Such a lock is taken with LockWithinTimeOut (common/exit_lock.h): a call waits for it no
//    longer than its own time-out, before exit as while the exit handlers run, when the threads
//    they wait for run too and the holder may let go. Once the interpreter finalises, the lock is
//    only tried: a call that finds it held is refused at once, and one already waiting is refused
//    as soon as it sees the finalisation (it looks every few milliseconds).
// 2. The libraries' exit phase: from the end of the finalisation to the process's end, the C
//    library's exit handlers and every library's static destructors and finalisers run (simdjson's
//    implementation objects, GSSAPI's and Kerberos' finalisers and those of the libraries the
//    transfer engine loads, the C++ runtime's statics), for as long as the host's own exit work
//    lasts. A host that calls exit() without finalising starts here, and its Python threads go on
//    calling the module, with the interpreter lock, all through this phase.
//
// The design: no thread of ours enters a library after the mark of phase 2. The phase is marked at
// its start (MarkExitPhase), and a thread of ours other than the exiting one passes a checkpoint
// (ParkIfExiting) at the entry of every step into a library whose state the exit tears down: from
// the mark on it parks there for good. It blocks, holding no library's lock and no lock an exit
// hook takes (a lock its own call holds, a server's request lock, stays held: nothing at exit asks
// for it, and a host's call that asks for one taken with LockWithinTimeOut is refused), and the
// process ends around it. Nothing waits for it. So a thread may be anywhere when
// the mark comes, in seconds of processor work (making a key, walking a reply) or in a network
// wait: its next step into such a library is where it stops. Those steps, each with its
// checkpoint at its entry:
// - the JSON reader (common/values/json_reader.cpp; packages/manifest.cpp): every parse;
// - GSSAPI (kerberos/gssapi_functions.h): every call, through the one table of its functions;
// - the transfer engine (http/): every transfer and kept-connection step and every return into it
//   from its callbacks, the making and freeing of a handle;
// - the interpreter: before a thread takes its lock back (host/gil.h);
// - and where the peer cache's threads wake from a wait (peercache/), before their work goes on.
// The other libraries we call keep their state to the process's end, so a step into them needs no
// checkpoint: OpenSSL (kept, crypto/openssl_exit.h), PCRE2, libzip, zlib, libdeflate and c-ares
// (C libraries without a finaliser or exit handler: what they use lives in the objects the call
// owns), and our own statics, which such threads read and which are never destroyed
// (NoDestructor). A library added to that list must be checked for a finaliser first.
//
// The hooks, in the order they act:
// - The loader's flag, at the import: when the loader initialises OpenSSL (the module came first),
//   it asks OpenSSL to register no exit handler (OPENSSL_INIT_NO_ATEXIT,
//   loader/openssl_loader.cpp): see crypto/openssl_exit.h.
// - The mark of phase 1, set up by the import (host/exit_phase_mark.h): the interpreter's
//   finalisation (Py_FinalizeEx, 3.8 to 3.13) calls threading._shutdown, which joins the
//   non-daemon threads, then runs the exit handlers, and sets its finalising flag only after
//   those. So the import wraps threading._shutdown (importing threading if no one has yet): once
//   it returns, phase 1 is marked (MarkHostExitBegan). An exit handler of ours would come too late:
//   they run last registered first, so every one registered after the import would run before
//   it. A host that calls exit() without finalising never calls threading._shutdown; the mark of
//   phase 2 below stands for both then.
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
// Our statics that such threads read are never destroyed (NoDestructor) for the same reason: the
// peer cache's stop is the one static destructor the core registers at exit, and the fork tests
// read the libraries for any other.
//
// A forked child has only the thread that forked. Its own exit runs the same hooks: the marks and
// the OpenSSL keep act on its own process, and it has no other thread to park. The peer cache and
// temp files it inherited are the parent's; the child leaves them (see the fork handler).
//
// What is left: a thread parks at the entry of its next step, not inside one. A thread already
// inside a step when the mark comes finishes it: the parse of a thread whose parser is made uses
// no state of the library's, and the transfer engine's and GSSAPI's steps come back through a
// checkpoint as soon as they return or call us back. Three cases stay open, none of them the
// thread's work between network waits: a thread that passed a checkpoint in the instant before
// the mark and meets the teardown before its call into the library has begun; one inside a
// library's own wait (GSSAPI's exchange with the KDC) that comes back inside that library after
// its finaliser ran; and a thread that asked for the interpreter lock in the instant the
// finalisation began, whose destructors and thread-exit work the forced unwind runs. Closing them
// would take a wait for those threads, which exit must not do. For a host that calls exit()
// without finalising, the mark is the C exit handler's: the import parses one JSON document before
// it registers that handler, so that simdjson's implementation objects outlive it.
#pragma once

namespace rz {

// Marks the start of the libraries' exit phase, from the thread that exits: the first mark names
// that thread, which never parks. Called again, it does nothing. The mark is never taken back: an
// interpreter a host starts after finalising the first gets no module (core/startup.cpp).
void MarkExitPhase() noexcept;

// Whether the libraries' exit phase has begun.
bool ExitPhaseBegan() noexcept;

// How the host tells its own finalisation (phase 1, from where its other threads park as they come
// back): set by the host layer at the import (host/exit_phase_mark.h). `finalising` may be called on
// any thread, with or without the host's locks.
void SetHostFinalisingTest(bool (*finalising)() noexcept) noexcept;

// Marks the start of phase 1, once the host has joined the threads it waits for at exit and before
// its exit handlers run (host/exit_phase_mark.h). Never taken back.
void MarkHostExitBegan() noexcept;

// How far exit has got, as a call that finds a lock held by another thread sees it.
enum class ExitStage {
  kRunning,  // no exit under way
  // Phase 1 marked, the host not yet finalising: its exit handlers run, and may themselves join
  // threads (a pool's workers that the host's own exit handler joins), so a holder may still let go.
  kExitHandlers,
  // The host finalises, or the libraries' exit phase has begun: other threads no longer run to the
  // end of their work, and one that holds a lock may keep it to the process's end.
  kFinal,
};
ExitStage CurrentExitStage() noexcept;

// A checkpoint: once the exit phase has begun, any thread but the exiting one parks here for good.
// Call it where the thread holds no lock that an exit hook takes.
void ParkIfExiting() noexcept;

// Parks the calling thread for good, at once: for a checkpoint with a condition of its own (the
// interpreter's finalisation, host/gil.h).
[[noreturn]] void ParkForGood() noexcept;

}  // namespace rz
