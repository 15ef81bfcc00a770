// The unwind with which the C library ends a thread (pthread_exit; the interpreter ends a daemon
// thread that takes its lock back while it finalises). It must reach the thread's root: code that
// catches everything lets it pass first (CatchAllButForcedUnwind), and no function it crosses may
// be noexcept.
#pragma once

#include <cxxabi.h>

#include <type_traits>
#include <utility>

namespace rz {

using ForcedUnwind = abi::__forced_unwind;

// Runs `work` and gives its result. Any exception but the forced unwind is handed to `onFailure`,
// called inside the catch block (so it may look at the exception, or rethrow it with `throw;`),
// and what it gives is given instead; the forced unwind passes on untouched. Every catch of
// ours that would take the forced unwind and might end without rethrowing goes through here; a
// catch-all that only tidies up and rethrows at once (`catch (...) { ...; throw; }`, as in
// http/http_kept_exchange.cpp and peercache/peer_cache_wget.cpp) lets it pass as well.
// scripts/check-catch-alls.py refuses any other catch-all in src/.
//
// The C++ runtime catches the forced unwind with no object (__cxa_begin_catch gives null), so
// binding it to the handler's reference is what UBSan's null check reports, and the sanitized
// build stops at the first report. That check alone is off here, and this is never inlined into a
// caller, where the compiler would check the binding again.
// (The GNU spelling of the attribute, which clang takes too.)
template <class Work, class OnFailure>
__attribute__((no_sanitize("null"), noinline)) std::invoke_result_t<Work> CatchAllButForcedUnwind(
    Work&& work, OnFailure&& onFailure) {
  try {
    return std::forward<Work>(work)();
  } catch (const ForcedUnwind&) {
    throw;
  } catch (...) {
    return std::forward<OnFailure>(onFailure)();
  }
}

}  // namespace rz
