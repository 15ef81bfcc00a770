// OpenSSL's state at exit: once kept, the exit handler OpenSSL registered at its initialisation
// frees nothing.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <cstdlib>

#include "crypto/openssl_exit.h"

namespace rz::crypto {
namespace {

// OpenSSL's cleanup runs its stop handlers before it frees anything; one that runs ends the
// process with a code of its own.
void CleanupReached() { std::_Exit(3); }

// Initialises OpenSSL as a host does (its exit handler registered), then exits the process. (No
// options would be no initialisation at all.)
[[noreturn]] void ExitAfterInitialising(bool keep) {
  if (!OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) || !OPENSSL_atexit(CleanupReached)) std::_Exit(10);
  if (keep) KeepOpenSslStateAtExit();
  std::exit(0);
}

TEST(OpenSslExit, OpenSslsOwnExitHandlerFreesNothingOnceTheStateIsKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each in a child of its own: the cleanup runs once per process.
  EXPECT_EXIT(ExitAfterInitialising(true), testing::ExitedWithCode(0), "");
  // The check itself: without the keeping, OpenSSL's exit handler does run the cleanup.
  EXPECT_EXIT(ExitAfterInitialising(false), testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace rz::crypto
