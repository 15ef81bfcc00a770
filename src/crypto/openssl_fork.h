// OpenSSL's process-wide locks at fork(): what the module does so that a forked child finds them
// free. The module's fork rules as a whole are told in common/fork_safety.h; this is the part
// about OpenSSL.
//
// OpenSSL 3 takes process-wide locks for a moment in almost every call that makes or frees an
// object (its extra-data table: contexts, stores, certificates, keys, BIOs, sessions), draws
// random bytes, or fetches an algorithm it has not fetched before (a write lock on its method
// store; algorithms it does not offer, which making a TLS context probes, take one every time).
// fork() copies only the thread that calls it, so a child forked while another thread holds one
// finds it held for ever, and its first TLS context, handshake or key hangs.
//
// Python's ssl makes its contexts holding the interpreter lock, which the forking thread holds
// too, and so meets this only in its handshakes. pyldap keeps that lock for each of its calls, its
// LDAPS work included, and meets it as Python's ssl does; the rest of the module's OpenSSL work
// (downloads, server calls, the peer cache, signing) runs without it, so:
// - a fork waits for the module's own making and freeing of OpenSSL objects outside the
//   interpreter lock (OpenSslWork): contexts, stores, certificates, keys, BIOs and sessions, the
//   calls that fetch an algorithm of their own (the start of a digest, cipher or signature, the
//   one-shot digests and MACs, a key's encoding) or draw random bytes, and each TLS step on a
//   socket that does not block. libcurl's cleanups are such work too: a handle's frees the TLS
//   state of its connections, a share's its sessions. The rule lives where the calls are made: the
//   owners of crypto/ossl.h free, ossl::Made makes and ossl::Held calls inside the hold, the
//   crypto layer's readers hold it for their decoding, the transfer engine holds it for its
//   cleanups, and scripts/check-openssl-objects.py (a test) finds such a call outside it. What it
//   holds is processor work only: never a network wait or a wait for another thread, never a
//   disk wait but the system's own CA bundle and folder, which OpenSSL reads itself for LDAP's
//   default trust (a file of ours is read before the hold is taken), never a call into Python or
//   a caller's callback (OutsideOpenSslWork steps out for one), never a checkpoint of the exit
//   (common/exit_phase.h), where a thread may park for good;
// - a key generation is seconds of OpenSSL's own loop. Its process-wide locks are taken in short
//   steps inside it (the key objects' extra data at its start and end, the random generator's
//   lock, which a draw may take), and between two prime candidates, where it calls its progress callback,
//   it holds none of them: there LetForkIn lets a waiting fork pass, so that a fork waits for the
//   step under way, a few milliseconds, not for the whole key;
// - the algorithms the module's TLS uses are fetched once in each process before its first TLS
//   context (FetchTlsAlgorithms), under a ForkSafeOnce: a child's handshake then finds them
//   fetched and asks only for the read side of the method store's lock.
// What is left: the transfer engine's library makes its own TLS context, checks the random
// generator, runs its handshakes and frees a connection it drops inside its transfer, where no
// call of ours comes between them and its network waits. A child forked in the instant one of its
// threads holds such a lock may still hang (see the README): one seen was the random generator's,
// in the child's first transfer.
#pragma once

namespace rz::crypto {

// Held for a stretch of OpenSSL work that a fork waits for (see above). Nests; free to take where
// the interpreter lock is held too.
class OpenSslWork {
 public:
  OpenSslWork();
  ~OpenSslWork();
  OpenSslWork(const OpenSslWork&) = delete;
  OpenSslWork& operator=(const OpenSslWork&) = delete;
};

// Called inside OpenSslWork at a point where OpenSSL holds none of its locks (a key generation's
// progress callback): while a fork waits for the hold, lets go of it until the fork has passed.
// The thread holds no other lock that a fork waits for (none is held across a key's seconds of
// work: see AtFork::Wait), else it and the fork would wait for each other.
void LetForkIn();

// Lets go of this thread's OpenSslWork for a call out of it (a password asked of the caller), and
// takes it again after: the call may wait, ask for the interpreter lock or fork.
class OutsideOpenSslWork {
 public:
  OutsideOpenSslWork();
  ~OutsideOpenSslWork();
  OutsideOpenSslWork(const OutsideOpenSslWork&) = delete;
  OutsideOpenSslWork& operator=(const OutsideOpenSslWork&) = delete;

 private:
  int depth_;
};

// Fetches, once per process, every algorithm a TLS client or server of the module uses, by a
// handshake of each protocol version in memory. Call it before the first TLS context of a route.
void FetchTlsAlgorithms();

}  // namespace rz::crypto
