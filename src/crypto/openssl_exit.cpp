// Keeping OpenSSL's state at exit: OpenSSL's cleanup is entered once, and left by its first step
// (why: see the header).
#include "crypto/openssl_exit.h"

#include <openssl/crypto.h>

#include <csetjmp>

namespace rz::crypto {
namespace {

// Only the exiting thread runs the cleanup, once: a plain pointer is enough.
std::jmp_buf* cleanupEntered = nullptr;

// Leaves OpenSSL's C frames only: nothing between here and the setjmp has a destructor.
void LeaveCleanup() {
  if (cleanupEntered) std::longjmp(*cleanupEntered, 1);
}

}  // namespace

void KeepOpenSslStateAtExit() noexcept {
  std::jmp_buf entered;
  if (setjmp(entered) == 0) {
    cleanupEntered = &entered;
    if (OPENSSL_atexit(LeaveCleanup)) OPENSSL_cleanup();
  }
  cleanupEntered = nullptr;
}

}  // namespace rz::crypto
